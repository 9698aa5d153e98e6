#pragma once

// Invite links of the form quorval://invite?token=...: the only place that
// knows their grammar. No I/O, no state.
//
//   link                                   parse gives
//   not an absolute URL                    "parse invite url: {}" (the URL error)
//   a web or file scheme                   "invite url scheme must be a Quorval app scheme
//                                            (e.g. quorval, quorval-dev), got {}"
//   host missing or other than "invite"    "invite url host must be 'invite', got {}"
//                                            (Some("...") or None)
//   no token pair / an empty token         "invite url missing 'token'" / "invite token is empty"
//
// Only the first pair of each name counts; port, user, path and fragment are
// ignored. The token is a credential: it goes to the claim endpoint only.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace keshd::onboarding::invite_url {

struct ParsedInvite {
  std::string token;  // never empty
  std::string scheme;  // lower case
  std::optional<std::string> broker;  // absent when empty
  std::optional<std::string> cloud_api_url;  // absent when empty
  std::optional<std::string> support_owner;  // trimmed; absent when blank

  bool operator==(const ParsedInvite&) const = default;
};

std::expected<ParsedInvite, std::string> parse(std::string_view link);

// White space (Unicode) removed at both ends.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace keshd::onboarding::invite_url
