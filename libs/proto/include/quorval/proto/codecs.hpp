/*
 * Supplies stateless codec types that field code can use interchangeably through the same static
 * members. Numbers pass through a varint mapping or a bit cast, while text, bytes and messages
 * carry a length prefix. In each codec, len must give exactly the number of bytes that write puts
 * out, because enclosing lengths are written before the content. Where a codec has read, a failure
 * passes back as the Status and leaves the target value untouched. MessageCodec has no read, so
 * generic code that decodes through a codec cannot use it.
 */
#pragma once

// One codec per protobuf value type: how a single value is read, measured
// and written. Field rules (presence, lists, maps) are in fields.hpp.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quorval/proto/box.hpp"
#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/reader.hpp"
#include "quorval/proto/utf8.hpp"
#include "quorval/proto/writer.hpp"

namespace quorval::proto {

// Integers, bools and enumerations travel as varints; Mapping turns the
// value into the 64-bit wire number and back.
template <class Mapping>
struct VarintCodec {
  using Value = typename Mapping::Value;
  static constexpr WireType kWireType = WireType::Varint;
  // A varint marks its own end, so values can stand back to back in a packed list without separate
  // tags.
  static constexpr bool kPackable = true;

  static Status read(Reader& in, Value& value) {
    auto raw = in.read_varint();
    // The error is moved into a fresh std::unexpected because the reader's result holds a number
    // and Status does not.
    if (!raw) return std::unexpected(std::move(raw.error()));
    value = Mapping::from_wire(*raw);
    return {};
  }
  // Measuring and writing go through the same to_wire, which keeps the two in agreement for every
  // mapping.
  static std::size_t len(Value value) { return varint_len(Mapping::to_wire(value)); }
  static void write(Writer& out, Value value) { out.varint(Mapping::to_wire(value)); }
};

namespace mapping {

// A negative int32 is sign-extended to 64 bits, so it takes ten bytes.
struct Int32 {
  using Value = std::int32_t;
  static std::uint64_t to_wire(Value v) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
  // Keeps the low 32 bits, which undoes the sign extension: 64 one bits become -1. Larger numbers
  // are cut down, not rejected, so 2^32 + 5 reads as 5.
  static Value from_wire(std::uint64_t w) { return static_cast<Value>(w); }
};
struct Int64 {
  using Value = std::int64_t;
  // The two's complement bits are carried over unchanged, so a negative value has its top bit set
  // and takes ten bytes.
  static std::uint64_t to_wire(Value v) { return static_cast<std::uint64_t>(v); }
  static Value from_wire(std::uint64_t w) { return static_cast<Value>(w); }
};
struct UInt32 {
  using Value = std::uint32_t;
  static std::uint64_t to_wire(Value v) { return v; }
  // High bits are dropped here as well, so an oversized number raises no error.
  static Value from_wire(std::uint64_t w) { return static_cast<Value>(w); }
};
struct UInt64 {
  using Value = std::uint64_t;
  static std::uint64_t to_wire(Value v) { return v; }
  static Value from_wire(std::uint64_t w) { return w; }
};
// Zigzag order puts small negative numbers next to small positive ones: 0, -1, 1, -2 become 0, 1,
// 2, 3. The result stays within 32 bits and so within five bytes.
struct SInt32 {
  using Value = std::int32_t;
  static std::uint64_t to_wire(Value v) {
    const auto u = static_cast<std::uint32_t>(v);
    // The right shift spreads the sign bit, giving all ones for a negative value and zero
    // otherwise. For -2 the left part is 0xFFFFFFFC, and the exclusive or with all ones gives 3.
    // The left shift is done on the unsigned copy, so the sign bit simply drops out.
    return (u << 1) ^ static_cast<std::uint32_t>(v >> 31);
  }
  static Value from_wire(std::uint64_t w) {
    const auto u = static_cast<std::uint32_t>(w);
    // The term ~(u & 1) + 1 is the unsigned negation of the lowest bit: zero for even input, all
    // ones for odd. For 3 it gives 1 ^ 0xFFFFFFFF, which is 0xFFFFFFFE, or -2.
    return static_cast<Value>((u >> 1) ^ (~(u & 1) + 1));
  }
};
struct SInt64 {
  using Value = std::int64_t;
  static std::uint64_t to_wire(Value v) {
    const auto u = static_cast<std::uint64_t>(v);
    // The shift must be 63 to match the width; 31 would leave value bits in the sign mask.
    return (u << 1) ^ static_cast<std::uint64_t>(v >> 63);
  }
  static Value from_wire(std::uint64_t w) { return static_cast<Value>((w >> 1) ^ (~(w & 1) + 1)); }
};
// Any non-zero varint reads as true.
struct Bool {
  using Value = bool;
  static std::uint64_t to_wire(Value v) { return v ? 1 : 0; }
  static Value from_wire(std::uint64_t w) { return w != 0; }
};
// Enumerations are open: every int32 is kept as it came.
template <class E>
struct Enum {
  using Value = E;
  static std::uint64_t to_wire(Value v) {
    // Passing through a signed 32-bit number gives a negative enumerator the same ten-byte form as
    // an int32.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(v)));
  }
  // A number without a named enumerator is stored all the same, so writing the value again gives
  // the same number.
  static Value from_wire(std::uint64_t w) { return static_cast<Value>(static_cast<std::int32_t>(w)); }
};

}  // namespace mapping

using Int32 = VarintCodec<mapping::Int32>;
using Int64 = VarintCodec<mapping::Int64>;
using UInt32 = VarintCodec<mapping::UInt32>;
using UInt64 = VarintCodec<mapping::UInt64>;
using SInt32 = VarintCodec<mapping::SInt32>;
using SInt64 = VarintCodec<mapping::SInt64>;
using Bool = VarintCodec<mapping::Bool>;
template <class E>
using Enum = VarintCodec<mapping::Enum<E>>;

// Four little-endian bytes.
template <class T>
struct Fixed32Codec {
  using Value = T;
  static constexpr WireType kWireType = WireType::ThirtyTwoBit;
  static constexpr bool kPackable = true;

  static Status read(Reader& in, Value& value) {
    auto raw = in.read_fixed32();
    if (!raw) return std::unexpected(std::move(raw.error()));
    // The cast keeps the exact bits, so 1.0f corresponds to 0x3F800000 and NaN payloads survive.
    // It compiles only if Value is four bytes wide.
    value = std::bit_cast<Value>(*raw);
    return {};
  }
  // The size does not depend on the value, so zero takes four bytes too.
  static std::size_t len(Value) { return 4; }
  static void write(Writer& out, Value value) { out.fixed32(std::bit_cast<std::uint32_t>(value)); }
};

// Eight little-endian bytes.
template <class T>
struct Fixed64Codec {
  using Value = T;
  static constexpr WireType kWireType = WireType::SixtyFourBit;
  static constexpr bool kPackable = true;

  static Status read(Reader& in, Value& value) {
    auto raw = in.read_fixed64();
    if (!raw) return std::unexpected(std::move(raw.error()));
    // Value must be eight bytes wide here, or the cast does not compile.
    value = std::bit_cast<Value>(*raw);
    return {};
  }
  static std::size_t len(Value) { return 8; }
  static void write(Writer& out, Value value) { out.fixed64(std::bit_cast<std::uint64_t>(value)); }
};

using Fixed32 = Fixed32Codec<std::uint32_t>;
using SFixed32 = Fixed32Codec<std::int32_t>;
using Float = Fixed32Codec<float>;
using Fixed64 = Fixed64Codec<std::uint64_t>;
using SFixed64 = Fixed64Codec<std::int64_t>;
using Double = Fixed64Codec<double>;

// A length prefix and UTF-8 text; the text is checked before it is taken.
struct String {
  using Value = std::string;
  static constexpr WireType kWireType = WireType::LengthDelimited;
  // Each element needs its own length prefix, so lists of strings repeat the tag for every
  // element.
  static constexpr bool kPackable = false;

  static Status read(Reader& in, Value& value) {
    auto bytes = in.read_length_delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The check comes before the assignment, so malformed text never reaches the value.
    if (!is_valid_utf8(*bytes)) return decode_failure("invalid string value: data is not UTF-8 encoded");
    value.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return {};
  }
  // Sizes count bytes, not characters: "abc" takes 1 + 3 = 4, an empty string still takes one for
  // its zero length, and 200 bytes take 2 + 200.
  static std::size_t len(const Value& value) { return varint_len(value.size()) + value.size(); }
  static void write(Writer& out, const Value& value) {
    out.varint(value.size());
    out.bytes(value.data(), value.size());
  }
};

// A length prefix and raw bytes, never checked.
struct Bytes {
  using Value = std::vector<std::uint8_t>;
  static constexpr WireType kWireType = WireType::LengthDelimited;
  static constexpr bool kPackable = false;

  static Status read(Reader& in, Value& value) {
    auto bytes = in.read_length_delimited();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The bytes are copied, so the vector does not depend on the reader's buffer afterwards.
    value.assign(bytes->begin(), bytes->end());
    return {};
  }
  static std::size_t len(const Value& value) { return varint_len(value.size()) + value.size(); }
  static void write(Writer& out, const Value& value) {
    out.varint(value.size());
    out.bytes(value.data(), value.size());
  }
};

// A nested message as a value (of a map entry): its length, then its fields.
template <class M>
struct MessageCodec {
  using Value = M;
  static constexpr WireType kWireType = WireType::LengthDelimited;
  static constexpr bool kPackable = false;

  static std::size_t len(const Value& value) {
    // The unbox call lets the same codec serve a plain message and one held in a Box; the box
    // itself leaves no trace on the wire.
    const std::size_t body = unbox(value).encoded_len();
    return varint_len(body) + body;
  }
  static void write(Writer& out, const Value& value) {
    // The length goes out before the body, so encoded_len must match what encode_raw writes. A
    // mismatch would make a reader end the message at the wrong byte and misread what follows.
    out.varint(unbox(value).encoded_len());
    unbox(value).encode_raw(out);
  }
};

}  // namespace quorval::proto
