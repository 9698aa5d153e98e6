/*
 * Derives reply tokens by hashing and remembers which binding and session each registered token
 * stands for. register_with_session fills the map; binding_for and session_for read it through
 * live_entry, which also drops an expired entry or renews a live one. The map is guarded by one
 * mutex, and lookups return copies, so nothing points into the map once the lock is released.
 */
#include "channels/reply_token/registry.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace keshd::channels::reply_token {
namespace {

using Clock = std::chrono::steady_clock;

// Exactly 24 bytes; keeps these digests apart from any other use of the device id.
constexpr std::string_view kDomainLabel = "keshd/reply-token/v1/bnd";
static_assert(kDomainLabel.size() == 24);
constexpr auto kIdleLimit = std::chrono::seconds(604800);
constexpr std::size_t kSweepThreshold = 512;

struct Entry {
  std::string binding;
  std::optional<std::string> session;
  Clock::time_point last_used;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> entries;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

bool expired(const Entry& entry, Clock::time_point now) {
  // register_with_session reads the clock before it takes the lock, so another thread may have
  // renewed the entry after `now`; such an entry counts as live. Idle time is cut to whole
  // seconds: 604799.9 s is still live, 604800 s is not.
  return now > entry.last_used &&
         std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_used) >= kIdleLimit;
}

}  // namespace

std::string token_for_binding(std::string_view device_id, std::string_view binding) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  // The three updates hash as one run of bytes, so their order and the label's text are part of
  // the token; changing either changes the tokens.
  EVP_DigestUpdate(context, device_id.data(), device_id.size());
  EVP_DigestUpdate(context, kDomainLabel.data(), kDomainLabel.size());
  EVP_DigestUpdate(context, binding.data(), binding.size());
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  // 16 digest bytes give 32 characters, high half first: 0x0A becomes "0a".
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    token += kHex[digest[i] >> 4];
    token += kHex[digest[i] & 0x0F];
  }
  return token;
}

std::string register_with_session(std::string_view device_id, std::string binding,
                                  std::optional<std::string> session) {
  // The token is worked out before the lock, which keeps hashing out of it, and before the binding
  // is moved into the entry below.
  std::string token = token_for_binding(device_id, binding);
  Registry& reg = registry();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(reg.mutex);
  // The sweep runs only on registration and removes only expired entries, so 512 is no upper
  // limit: the map keeps growing while its entries are in use.
  if (reg.entries.size() >= kSweepThreshold)
    std::erase_if(reg.entries, [now](const auto& item) { return expired(item.second, now); });
  if (!session) {
    // insert_or_assign below replaces the whole entry, so the stored session has to be copied out
    // first.
    if (auto found = reg.entries.find(token); found != reg.entries.end()) session = found->second.session;
  }
  reg.entries.insert_or_assign(token, Entry{std::move(binding), std::move(session), now});
  return token;
}

namespace {

// The live entry of a token, renewed; none when unknown or expired (an
// expired entry goes). Called with the registry's lock held.
Entry* live_entry(Registry& reg, std::string_view token, Clock::time_point now) {
  auto found = reg.entries.find(std::string(token));
  if (found == reg.entries.end()) return nullptr;
  if (expired(found->second, now)) {
    reg.entries.erase(found);
    return nullptr;
  }
  found->second.last_used = now;
  // The pointer is good only while the caller holds the lock; another thread could erase the entry
  // afterwards.
  return &found->second;
}

}  // namespace

std::optional<std::string> binding_for(std::string_view token) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const Entry* entry = live_entry(reg, token, Clock::now());
  if (entry == nullptr) return std::nullopt;
  return entry->binding;
}

std::optional<std::string> session_for(std::string_view token) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  const Entry* entry = live_entry(reg, token, Clock::now());
  if (entry == nullptr) return std::nullopt;
  return entry->session;
}

}  // namespace keshd::channels::reply_token
