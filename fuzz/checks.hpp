#pragma once

// What the fuzz targets check: a condition that must hold, and the round
// trip every decoded protobuf message must survive (whatever decodes
// encodes to exactly its encoded length and decodes again to an equal
// value, and encoding that value again gives the same bytes).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

namespace quorval_fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

// The decoded message, once it has passed the round trip; none when the
// bytes do not decode.
template <class M>
std::optional<M> check_round_trip(std::span<const std::uint8_t> bytes) {
  auto decoded = M::decode(bytes);
  if (!decoded) {
    (void)decoded.error().to_string();
    return std::nullopt;
  }
  (void)decoded->debug_text();
  std::vector<std::uint8_t> encoded;
  if (!decoded->encode(encoded)) fail("encode refused a decoded message");
  if (encoded.size() != decoded->encoded_len()) fail("encoded length differs from the bytes written");
  auto again = M::decode(encoded);
  if (!again) fail("our own encoding does not decode");
  if (!(*again == *decoded)) fail("decode(encode(x)) differs from x");
  std::vector<std::uint8_t> reencoded;
  if (!again->encode(reencoded) || reencoded != encoded) fail("encoding is not stable");
  return std::move(*decoded);
}

}  // namespace quorval_fuzz
