/*
 * Turns permission words into a PermissionPolicy and back, with one table of accepted spellings
 * behind both readers and the caller's fallback for whatever the table lacks.
 */
#include "runtime/models/permission_policy.hpp"

#include <array>
#include <utility>

#include "core/text.hpp"

namespace keshd::runtime::models {
namespace {

// Both outputs of wire_word must stay in this table, or a written policy would no longer parse
// back.
constexpr std::array<std::pair<std::string_view, PermissionPolicy>, 5> kWords{{
    {"ask", PermissionPolicy::Default},
    {"default", PermissionPolicy::Default},
    {"full", PermissionPolicy::FullAccess},
    {"fullAccess", PermissionPolicy::FullAccess},
    {"full_access", PermissionPolicy::FullAccess},
}};

}  // namespace

std::string_view wire_word(PermissionPolicy policy) {
  // Any value but FullAccess reads as "default", the policy that asks.
  return policy == PermissionPolicy::FullAccess ? "full_access" : "default";
}

PermissionPolicy permission_policy_from_wire(std::optional<std::string_view> word,
                                             PermissionPolicy fallback) {
  if (!word) return fallback;
  const std::string_view trimmed = text::trim(*word);
  if (trimmed.empty()) return fallback;
  for (const auto& [known, policy] : kWords)
    if (trimmed == known) return policy;
  // "Full" ends here, for example, while " ask " was trimmed and matched above.
  return fallback;
}

PermissionPolicy resolve_permission_policy_for_session(PermissionPolicy fallback, std::string_view word) {
  const std::string_view trimmed = text::trim(word);
  if (trimmed.empty()) return fallback;
  return permission_policy_from_wire(trimmed, fallback);
}

}  // namespace keshd::runtime::models
