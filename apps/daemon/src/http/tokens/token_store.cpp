/*
 * Keeps the root token and the session tokens in one Inner record that every copy of a TokenStore
 * points to. The methods can be const because they change the shared record, not the handle.
 * Sessions are keyed by token text, and an expired entry stays until it is looked up.
 */
#include "http/tokens/token_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "http/server/run_files.hpp"

namespace keshd::http::tokens {

struct TokenStore::Inner {
  std::string root;
  // Guards sessions only. The root is set in the constructor and not written again, so verify_root
  // reads it without a lock.
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, SessionTokenInfo> sessions;
};

TokenStore::TokenStore(std::string root) : inner_(std::make_shared<Inner>()) {
  inner_->root = std::move(root);
}

bool TokenStore::verify_root(std::string_view candidate) const {
  const std::string& root = inner_->root;
  if (candidate.size() != root.size()) return false;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not show where a guess went wrong.
  unsigned char differ = 0;
  for (std::size_t i = 0; i < root.size(); ++i)
    differ |= static_cast<unsigned char>(candidate[i] ^ root[i]);
  return differ == 0;
}

std::pair<std::string, SessionTokenInfo> TokenStore::mint(std::vector<std::string> scopes,
                                                          std::chrono::seconds lifetime,
                                                          std::optional<std::string> label) const {
  std::string token = server::random_token();
  const auto now = std::chrono::system_clock::now();
  SessionTokenInfo info{
      .token_id = new_uuid_v4(),
      .scopes = std::move(scopes),
      .label = std::move(label),
      .created_at = now,
      .expires_at = now + lifetime,
  };
  {
    std::unique_lock lock(inner_->mutex);
    // Stores copies, since both values are moved into the result after the lock is released.
    inner_->sessions.insert_or_assign(token, info);
  }
  return {std::move(token), std::move(info)};
}

std::optional<SessionTokenInfo> TokenStore::lookup(std::string_view token) const {
  std::optional<SessionTokenInfo> found;
  {
    std::shared_lock lock(inner_->mutex);
    const auto entry = inner_->sessions.find(std::string(token));
    if (entry == inner_->sessions.end()) return std::nullopt;
    found = entry->second;
  }
  // The shared lock is released by now; std::shared_mutex cannot be upgraded, and asking for the
  // unique lock while holding it would deadlock.
  if (std::chrono::system_clock::now() < found->expires_at) return found;
  std::unique_lock lock(inner_->mutex);
  inner_->sessions.erase(std::string(token));
  return std::nullopt;
}

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  // Without a working random source no token id would be unique.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::terminate();
  // Sets the version and variant bits: a byte 6 of 0xab becomes 0x4b, and a byte 8 of 0xff becomes
  // 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point time) {
  // Rounding down keeps nanos non-negative before 1970 too: half a second before the epoch gives
  // 23:59:59.500.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(time - seconds).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    // 120'000'000 ns gives ".120", 1'500'000 gives ".001500" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  return out + "Z";
}

}  // namespace keshd::http::tokens
