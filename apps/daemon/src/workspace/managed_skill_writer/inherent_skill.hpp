#pragma once

// The skills built into the system; they are read-only to pack writes.

#include <string_view>

namespace keshd::workspace::managed_skill_writer {

// True exactly for "create-role", "deploy-app", "app-auth", "app-actions"
// and "open-computer-use" (case-sensitive).
bool is_inherent_skill(std::string_view slug);

}  // namespace keshd::workspace::managed_skill_writer
