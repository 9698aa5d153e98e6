/*
 * Maps permission text to a policy and a policy back to its one canonical spelling, so
 * "fullAccess" is answered as "full_access".
 */
#include "quorval/proto/permission_mode.hpp"

namespace quorval::proto {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back()))
    text.remove_suffix(1);
  return text;
}

}  // namespace

PermissionPolicy resolve_permission_mode(std::string_view text) {
  const std::string_view mode = trim(text);
  // Matching is exact and case-sensitive after trimming: " full " grants full access, "Full" and
  // "full access" do not.
  if (mode == "full" || mode == "fullAccess" || mode == "full_access") return PermissionPolicy::FullAccess;
  return PermissionPolicy::Default;
}

std::string_view effective_mode_text(PermissionPolicy policy) {
  return policy == PermissionPolicy::FullAccess ? "full_access" : "default";
}

}  // namespace quorval::proto
