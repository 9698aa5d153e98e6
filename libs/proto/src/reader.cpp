/*
 * Holds the less common paths of wire reading: multi-byte varints, field keys and the skipping of
 * unknown fields. Each read advances the shared cursor, so a key must be read before its value,
 * and skip_field then needs that key's wire type and tag.
 */
#include "quorval/proto/reader.hpp"

#include <string>

namespace quorval::proto {

// A varint takes at most ten bytes; bits beyond the 64th are dropped.
std::expected<std::uint64_t, DecodeError> Reader::read_varint_slow() {
  std::uint64_t value = 0;
  // Bounds the loop by the input left, so a truncated varint is never read past the end.
  const std::size_t max_bytes = remaining() < 10 ? remaining() : 10;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    const std::uint8_t byte = pos_[i];
    // Seven bits per byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. For the tenth
    // byte the shift is 63, so only its lowest bit survives.
    value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
    if (byte < 0x80) {
      pos_ += i + 1;
      return value;
    }
  }
  // Reached when the input ends early or ten bytes all have the continuation bit; the cursor has
  // not moved.
  return decode_failure("invalid varint");
}

std::expected<Key, DecodeError> Reader::read_key() {
  auto key = read_varint();
  if (!key) return std::unexpected(std::move(key.error()));
  if (*key > 0xFFFFFFFFu) return decode_failure("invalid key value: " + std::to_string(*key));
  // Key 0x12 splits into wire type 2 and tag 2.
  const auto wire_type = static_cast<std::uint32_t>(*key & 0x07);
  if (wire_type > 5) return decode_failure("invalid wire type value: " + std::to_string(wire_type));
  const auto tag = static_cast<std::uint32_t>(*key) >> 3;
  if (tag == 0) return decode_failure("invalid tag value: 0");
  return Key{tag, static_cast<WireType>(wire_type)};
}

Status wrong_wire_type(WireType expected, WireType actual) {
  std::string text = "invalid wire type: ";
  text += wire_type_name(actual);
  text += " (expected ";
  text += wire_type_name(expected);
  text += ")";
  return decode_failure(std::move(text));
}

Status skip_field(WireType wire_type, std::uint32_t tag, Reader& in, int budget) {
  switch (wire_type) {
    case WireType::Varint: {
      auto value = in.read_varint();
      if (!value) return std::unexpected(std::move(value.error()));
      return {};
    }
    case WireType::SixtyFourBit:
      return in.skip(8);
    case WireType::ThirtyTwoBit:
      return in.skip(4);
    case WireType::LengthDelimited: {
      auto length = in.read_varint();
      if (!length) return std::unexpected(std::move(length.error()));
      return in.skip(*length);
    }
    case WireType::StartGroup: {
      // With a budget of 1 a group can be skipped, but another group inside it fails here.
      if (budget == 0) return decode_failure("recursion limit reached");
      while (true) {
        // Input that ends before the end-group key fails in this read, so the loop cannot run on.
        auto inner = in.read_key();
        if (!inner) return std::unexpected(std::move(inner.error()));
        if (inner->wire_type == WireType::EndGroup) {
          if (inner->tag != tag) return decode_failure("unexpected end group tag");
          return {};
        }
        if (auto skipped = skip_field(inner->wire_type, inner->tag, in, budget - 1); !skipped) return skipped;
      }
    }
    case WireType::EndGroup:
      return decode_failure("unexpected end group tag");
  }
  return decode_failure("invalid wire type value: " + std::to_string(static_cast<int>(wire_type)));
}

}  // namespace quorval::proto
