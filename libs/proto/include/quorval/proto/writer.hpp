#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quorval/proto/wire_type.hpp"

namespace quorval::proto {

// Bytes a value takes as a varint (1 to 10).
constexpr std::size_t varint_len(std::uint64_t value) {
  return static_cast<std::size_t>(((63 - std::countl_zero(value | 1)) * 9 + 73) / 64);
}

constexpr std::uint64_t make_key(std::uint32_t tag, WireType wire_type) {
  return (static_cast<std::uint64_t>(tag) << 3) | static_cast<std::uint64_t>(wire_type);
}

// Bytes the key of field `tag` takes (the wire type never changes it).
constexpr std::size_t key_len(std::uint32_t tag) {
  return varint_len(make_key(tag, WireType::Varint));
}

// Writes into memory that was sized from the message's encoded length
// beforehand, so no write can run past the end; debug builds check it.
class Writer {
 public:
  Writer(std::uint8_t* begin, std::uint8_t* end) : pos_(begin), end_(end) {}

  std::uint8_t* position() const { return pos_; }
  std::uint8_t* end() const { return end_; }

  void varint(std::uint64_t value) {
    while (value >= 0x80) {
      put(static_cast<std::uint8_t>(value | 0x80));
      value >>= 7;
    }
    put(static_cast<std::uint8_t>(value));
  }

  void key(std::uint32_t tag, WireType wire_type) { varint(make_key(tag, wire_type)); }

  void fixed32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
      put(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  void fixed64(std::uint64_t value) {
    for (int i = 0; i < 8; ++i)
      put(static_cast<std::uint8_t>(value >> (8 * i)));
  }

  void bytes(const void* data, std::size_t size) {
    assert(size <= static_cast<std::size_t>(end_ - pos_));
    if (size != 0) std::memcpy(pos_, data, size);
    pos_ += size;
  }

 private:
  void put(std::uint8_t byte) {
    assert(pos_ < end_);
    *pos_++ = byte;
  }

  std::uint8_t* pos_;
  std::uint8_t* end_;
};

}  // namespace quorval::proto
