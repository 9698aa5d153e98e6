#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>

#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/wire_type.hpp"

namespace quorval::proto {

// The nesting budget a whole-message decode starts with: a message may nest
// this many levels of messages below the top-level one.
inline constexpr int kRecursionLimit = 100;

struct Key {
  std::uint32_t tag = 0;
  WireType wire_type = WireType::Varint;
};

// A cursor over the whole input of a decode. Nested messages and packed lists
// do not get a narrower reader: they read against the whole input and check
// afterwards that they stopped exactly at their declared end, so a value that
// runs past that end is "delimited length exceeded" rather than
// "buffer underflow".
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes)
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* position() const { return pos_; }
  bool at_end() const { return pos_ == end_; }

  std::expected<std::uint64_t, DecodeError> read_varint() {
    if (pos_ != end_ && *pos_ < 0x80) return *pos_++;
    return read_varint_slow();
  }

  std::expected<Key, DecodeError> read_key();

  std::expected<std::uint32_t, DecodeError> read_fixed32() {
    if (remaining() < 4) return decode_failure("buffer underflow");
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
      value = (value << 8) | pos_[i];
    pos_ += 4;
    return value;
  }

  std::expected<std::uint64_t, DecodeError> read_fixed64() {
    if (remaining() < 8) return decode_failure("buffer underflow");
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | pos_[i];
    pos_ += 8;
    return value;
  }

  // Passes over `count` bytes of the input.
  Status skip(std::uint64_t count) {
    if (count > remaining()) return decode_failure("buffer underflow");
    pos_ += count;
    return {};
  }

  // Reads a length prefix and returns the position where the value it
  // announces ends; the value must fit in the rest of the input.
  std::expected<const std::uint8_t*, DecodeError> read_limit() {
    auto length = read_varint();
    if (!length) return std::unexpected(std::move(length.error()));
    if (*length > remaining()) return decode_failure("buffer underflow");
    return pos_ + *length;
  }

  // Reads a length prefix and the bytes it announces.
  std::expected<std::span<const std::uint8_t>, DecodeError> read_length_delimited() {
    auto limit = read_limit();
    if (!limit) return std::unexpected(std::move(limit.error()));
    std::span<const std::uint8_t> bytes(pos_, *limit);
    pos_ = *limit;
    return bytes;
  }

 private:
  std::expected<std::uint64_t, DecodeError> read_varint_slow();

  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

// Fails unless `actual` is the wire type the field needs.
Status wrong_wire_type(WireType expected, WireType actual);
inline Status check_wire_type(WireType expected, WireType actual) {
  if (expected == actual) return {};
  return wrong_wire_type(expected, actual);
}

// Skips one occurrence of a field the message does not define. A group is
// skipped up to its matching end-group key and spends nesting budget like a
// nested message.
Status skip_field(WireType wire_type, std::uint32_t tag, Reader& in, int budget);

// Reads keys and hands each field to `msg.merge_field` until `limit`, which
// the fields must reach exactly.
template <class Message>
Status merge_fields_until(Message& msg, Reader& in, const std::uint8_t* limit, int budget) {
  while (in.position() < limit) {
    auto key = in.read_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto merged = msg.merge_field(key->tag, key->wire_type, in, budget);
    if (!merged) return merged;
  }
  if (in.position() != limit) return decode_failure("delimited length exceeded");
  return {};
}

// Merges one length-delimited occurrence of a nested message into `msg`.
template <class Message>
Status merge_message(WireType wire_type, Message& msg, Reader& in, int budget) {
  if (auto checked = check_wire_type(WireType::LengthDelimited, wire_type); !checked) return checked;
  if (budget == 0) return decode_failure("recursion limit reached");
  auto limit = in.read_limit();
  if (!limit) return std::unexpected(std::move(limit.error()));
  return merge_fields_until(msg, in, *limit, budget - 1);
}

}  // namespace quorval::proto
