#pragma once

#include <string_view>

namespace keshd::workspace::roles_skills {

// True exactly for the five built-in skill folder names "create-role",
// "deploy-app", "app-auth", "app-actions" and "open-computer-use" (bytes
// compared exactly).
bool is_inherent_skill(std::string_view name);

}  // namespace keshd::workspace::roles_skills
