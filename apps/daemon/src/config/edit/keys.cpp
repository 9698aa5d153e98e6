/*
 * Splits dotted keys into parts and judges a key by them. Validation and the secret test share the
 * same splitting, so stray dots cannot change the verdict: "a..token." is still secret.
 */
#include "config/edit/keys.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace keshd::config::edit {
namespace {

constexpr std::array<std::string_view, 11> kSecretNames = {
    "password",    "secret",    "api_key",   "bot_token",     "app_secret", "encoding_aes_key",
    "ilink_token", "imap_pass", "smtp_pass", "refresh_token", "token",
};

// The TOML reader refuses a file nested deeper than 128 levels, so a
// longer key could be written but never read back.
constexpr std::size_t kMaxKeyParts = 128;

}  // namespace

std::vector<std::string> split_key(std::string_view key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // For "a..b" the starts are 0, 2 and 3, giving "a", an empty piece that is dropped, and "b". The
  // last piece sets `start` past the size, which ends the loop; an empty key makes one pass and
  // yields nothing.
  while (start <= key.size()) {
    std::size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) dot = key.size();
    if (dot > start) parts.emplace_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

std::expected<std::vector<std::string>, EditError> key_parts(std::string_view key) {
  std::vector<std::string> parts = split_key(key);
  if (parts.empty()) return std::unexpected(EditError{"config key cannot be empty"});
  if (parts.size() > kMaxKeyParts)
    return std::unexpected(EditError{"config key has more than " + std::to_string(kMaxKeyParts) + " parts"});
  return parts;
}

bool is_secret_key(std::string_view key) {
  const std::vector<std::string> parts = split_key(key);
  if (parts.empty()) return false;
  // Only the last part counts, so "token.ttl" is not secret.
  return std::ranges::find(kSecretNames, std::string_view(parts.back())) != kSecretNames.end();
}

}  // namespace keshd::config::edit
