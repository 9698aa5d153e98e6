#include "runtime/context/token_store.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <exception>

#include "core/text.hpp"

namespace keshd::runtime::context {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string mint_token() {
  std::array<unsigned char, 16> uuid{};
  // Without secure randomness a token could be guessed by any local process
  // posing as an agent host; no token is better than a weak one.
  if (RAND_bytes(uuid.data(), static_cast<int>(uuid.size())) != 1) std::terminate();
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);  // version 4
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string token(kTokenPrefix);
  for (unsigned char byte : uuid) {
    token.push_back(kHexDigits[byte >> 4]);
    token.push_back(kHexDigits[byte & 0x0f]);
  }
  return token;
}

bool tokens_equal(std::string_view presented, std::string_view issued) {
  if (presented.size() != issued.size()) return false;
  return CRYPTO_memcmp(presented.data(), issued.data(), issued.size()) == 0;
}

std::string mask_token(std::string_view token) {
  if (token.empty()) return "";
  return std::string(token.starts_with(kTokenPrefix) ? kTokenPrefix : std::string_view()) + "***";
}

std::string GenerationTokenStore::issue(std::string_view backend_kind, std::string_view host_generation_id) {
  GenerationKey key{std::string(backend_kind), std::string(host_generation_id)};
  if (auto found = by_generation_.find(key); found != by_generation_.end()) return found->second.token;
  std::string token = mint_token();
  // 122 random bits never repeat in practice; a repeat would tie two
  // generations to one token, so draw again rather than allow it.
  while (by_token_.contains(token))
    token = mint_token();
  by_token_.emplace(token, key);
  by_generation_.emplace(key, GenerationTokenRecord{token, key.first, key.second});
  return token;
}

std::expected<void, RuntimeContextError> GenerationTokenStore::validate(
    std::string_view token, std::string_view backend_kind, std::string_view host_generation_id) const {
  const RuntimeContextError invalid{RuntimeContextErrorKind::InvalidToken};
  const std::string_view presented = text::trim(token);
  if (presented.empty() || by_generation_.empty()) return std::unexpected(invalid);
  // Found by the generation it claims (no secret), then compared in
  // constant time: the token is never the key of a lookup whose duration
  // depends on it.
  const auto found =
      by_generation_.find(GenerationKey{std::string(backend_kind), std::string(host_generation_id)});
  if (found == by_generation_.end()) return std::unexpected(invalid);
  if (!tokens_equal(presented, found->second.token)) return std::unexpected(invalid);
  return {};
}

void GenerationTokenStore::remove(std::string_view backend_kind, std::string_view host_generation_id) {
  const auto found =
      by_generation_.find(GenerationKey{std::string(backend_kind), std::string(host_generation_id)});
  if (found == by_generation_.end()) return;
  by_token_.erase(found->second.token);
  by_generation_.erase(found);
}

}  // namespace keshd::runtime::context
