#pragma once

// The bearer tokens of host generations: one per (backend kind, host
// generation id), "rtctx_" followed by the 32 lower-case hexadecimal digits
// of a random version-4 UUID (38 characters), drawn from the system's
// cryptographic random source.
//
// A token is accepted only for the generation it was issued to. The
// presented token is compared with the issued one in constant time, so how
// long a refusal takes says nothing about how much of a guess was right.
// Tokens live until their generation is removed; nothing expires by time.
// Not thread-safe on its own: the service's lock guards it. Tokens are never
// logged; mask_token is the only form of one that may be shown.

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/context/error.hpp"
#include "runtime/context/seeded_hash.hpp"

namespace keshd::runtime::context {

inline constexpr std::string_view kTokenPrefix = "rtctx_";
inline constexpr std::size_t kTokenLength = 38;

struct GenerationTokenRecord {
  std::string token;
  std::string backend_kind;
  std::string host_generation_id;
};

class GenerationTokenStore {
 public:
  // The token of (backend kind, generation id): the one issued before, or a
  // new one.
  std::string issue(std::string_view backend_kind, std::string_view host_generation_id);

  // Success only when `token`, trimmed of white space, is the token issued to
  // exactly (backend kind, generation id); InvalidToken otherwise.
  std::expected<void, RuntimeContextError> validate(std::string_view token, std::string_view backend_kind,
                                                    std::string_view host_generation_id) const;

  // Forgets the generation's token; later checks of it fail.
  void remove(std::string_view backend_kind, std::string_view host_generation_id);

  bool empty() const { return by_generation_.empty(); }

 private:
  using GenerationKey = std::pair<std::string, std::string>;
  // Kept in step: every record's token maps back to its generation.
  std::unordered_map<GenerationKey, GenerationTokenRecord, SeededHash> by_generation_;
  std::unordered_map<std::string, GenerationKey, SeededHash> by_token_;
};

// A fresh token of the form above.
std::string mint_token();

// Equality that takes the same time whatever the texts hold (only their
// lengths, which are public, may shorten it).
bool tokens_equal(std::string_view presented, std::string_view issued);

// What a log line may show of a token: the prefix and "***".
std::string mask_token(std::string_view token);

}  // namespace keshd::runtime::context
