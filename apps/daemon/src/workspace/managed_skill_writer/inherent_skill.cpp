/*
 * Tells whether a slug names a built-in skill by comparing it with a fixed list, so a new built-in
 * skill becomes read-only only once added here.
 */
#include "workspace/managed_skill_writer/inherent_skill.hpp"

#include <array>

namespace keshd::workspace::managed_skill_writer {

bool is_inherent_skill(std::string_view slug) {
  static constexpr std::array<std::string_view, 5> kBuiltIn = {"create-role", "deploy-app", "app-auth",
                                                               "app-actions", "open-computer-use"};
  for (const std::string_view name : kBuiltIn) {
    if (slug == name) return true;
  }
  return false;
}

}  // namespace keshd::workspace::managed_skill_writer
