#pragma once

// TokenStore: the root token of the HTTP API (the secret in the token file
// that local clients read) and the session tokens minted from it, which live
// only in memory and end with the process. A cheap handle: copies share one
// table.
//
// lookup answers a session token only strictly before its expiry; an
// expired one is removed by the lookup that finds it. verify_root compares
// in constant time for candidates of the root's length.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keshd::http::tokens {

struct SessionTokenInfo {
  std::string token_id;  // a version-4 UUID, lower-case and hyphenated
  std::vector<std::string> scopes;
  std::optional<std::string> label;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point expires_at;
};

class TokenStore {
 public:
  explicit TokenStore(std::string root);

  bool verify_root(std::string_view candidate) const;
  // The new token's text and a copy of its record. Scopes, lifetime and
  // label are the caller's to check.
  std::pair<std::string, SessionTokenInfo> mint(std::vector<std::string> scopes,
                                                std::chrono::seconds lifetime,
                                                std::optional<std::string> label) const;
  std::optional<SessionTokenInfo> lookup(std::string_view token) const;

 private:
  struct Inner;
  std::shared_ptr<Inner> inner_;
};

// A random version-4 UUID.
std::string new_uuid_v4();

// RFC 3339 in UTC with "Z": no fraction when the second is whole, else 3, 6
// or 9 digits, the fewest that show it.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace keshd::http::tokens
