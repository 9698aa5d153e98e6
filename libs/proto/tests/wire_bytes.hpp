#pragma once

// Small helpers for writing wire bytes in tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorval::proto::testing {

using Bytes = std::vector<std::uint8_t>;

// "0A 02 61 31" -> {0x0A, 0x02, 0x61, 0x31}.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int nibbles = 0;
  std::uint8_t byte = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= '0' && c <= '9') value = c - '0';
    if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    if (value < 0) continue;
    byte = static_cast<std::uint8_t>((byte << 4) | value);
    if (++nibbles == 2) {
      out.push_back(byte);
      nibbles = 0;
      byte = 0;
    }
  }
  return out;
}

inline Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

inline Bytes varint(std::uint64_t value) {
  Bytes out;
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A length-delimited field: key, length, body.
inline Bytes delimited(std::uint32_t tag, const Bytes& body) {
  return cat({varint((static_cast<std::uint64_t>(tag) << 3) | 2), varint(body.size()), body});
}

inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

// Encodes through the public encode into a fresh buffer, checking that the
// encoded length announced beforehand is what was written.
template <class M>
Bytes encode(const M& msg) {
  Bytes buf;
  auto encoded = msg.encode(buf);
  EXPECT_TRUE(encoded.has_value());
  EXPECT_EQ(buf.size(), msg.encoded_len());
  return buf;
}

// The decode error's text, or "decoded" when the bytes decode.
template <class M>
std::string decode_error_text(const Bytes& bytes) {
  auto decoded = M::decode(bytes);
  if (decoded) return "decoded";
  return decoded.error().to_string();
}

}  // namespace quorval::proto::testing
