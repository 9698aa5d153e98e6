#pragma once

// PermissionPolicy: whether a session asks before each guarded tool call
// ("default") or has its permission requests allowed without asking
// ("full_access"). The wire word is also the text form used in logs and
// answers, so parsing a written policy gives it back.
//
// Words are read after trimming white space and compared exactly, case
// included: "ask" and "default" are Default; "full", "fullAccess" and
// "full_access" are FullAccess. Any other word, and no word at all, gives the
// caller's fallback: a policy is never guessed from a near miss.

#include <cstdint>
#include <optional>
#include <string_view>

namespace keshd::runtime::models {

enum class PermissionPolicy : std::uint8_t {
  Default = 0,
  FullAccess = 1,
};

// "default" or "full_access".
std::string_view wire_word(PermissionPolicy policy);

// The policy a word names, or `fallback` for none, a blank word or a word
// outside the table.
PermissionPolicy permission_policy_from_wire(std::optional<std::string_view> word, PermissionPolicy fallback);

// The permission-mode request's reading: the trimmed word through
// permission_policy_from_wire, `fallback` when it is blank.
PermissionPolicy resolve_permission_policy_for_session(PermissionPolicy fallback, std::string_view word);

}  // namespace keshd::runtime::models
