/*
 * Compares a name with a fixed table built at compile time.
 */
#include "workspace/roles_skills/inherent_skill.hpp"

#include <array>

namespace keshd::workspace::roles_skills {

bool is_inherent_skill(std::string_view name) {
  // The size must match the list: a missing name would leave an empty entry, which an empty `name`
  // would equal.
  static constexpr std::array<std::string_view, 5> kInherent = {"create-role", "deploy-app", "app-auth",
                                                                "app-actions", "open-computer-use"};
  for (std::string_view inherent : kInherent) {
    if (name == inherent) return true;
  }
  return false;
}

}  // namespace keshd::workspace::roles_skills
