/*
 * Tests the pieces that message encoding rests on: varints, field keys, the scalar codecs, UTF-8
 * checking, error texts and Box. Values are written by a Writer into a buffer sized beforehand and
 * read back by a Reader, and the tests check the length and the end position as well as the value.
 * Malformed input is written as literal bytes, and its exact error text is part of what is tested.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "quorval/proto/box.hpp"
#include "quorval/proto/codecs.hpp"
#include "quorval/proto/decode_error.hpp"
#include "quorval/proto/encode_error.hpp"
#include "quorval/proto/reader.hpp"
#include "quorval/proto/utf8.hpp"
#include "quorval/proto/writer.hpp"
#include "wire_bytes.hpp"

namespace quorval::proto {
namespace {

using testing::Bytes;
using testing::hex;

// The buffer is exactly varint_len bytes long and the writer must stop at its end, so this fails
// when the announced length and the written length differ.
Bytes write_varint(std::uint64_t value) {
  Bytes buf(varint_len(value));
  Writer out(buf.data(), buf.data() + buf.size());
  out.varint(value);
  EXPECT_EQ(out.position(), buf.data() + buf.size());
  return buf;
}

TEST(Varint, LengthMatchesWrittenBytesAtEveryBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    // Gives the largest value of the given bit width, so 7 bits test 127 in one byte and 128 in
    // two. Width 64 is handled apart because shifting a 64-bit value by 64 is undefined; there
    // below + 1 wraps round to 0.
    const std::uint64_t below = bits == 0 ? 0 : (bits == 64 ? ~0ull : (1ull << bits) - 1);
    for (const std::uint64_t value : {below, below + 1}) {
      const Bytes bytes = write_varint(value);
      Reader in(bytes);
      auto read = in.read_varint();
      ASSERT_TRUE(read.has_value()) << value;
      EXPECT_EQ(*read, value);
      EXPECT_TRUE(in.at_end());
    }
  }
  // 300 is 2 * 128 + 44. The low seven bits, 0x2C, go first with the continuation bit set, which
  // gives AC, and the 2 follows.
  EXPECT_EQ(write_varint(300), hex("AC 02"));
  EXPECT_EQ(write_varint(~0ull), hex("FF FF FF FF FF FF FF FF FF 01"));
}

TEST(Varint, ReadFailures) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Ten bytes of seven bits are enough for 64 bits, so a tenth byte that still announces another
  // is an error whatever comes next. Input that ends too early gives the same description.
  const Case cases[] = {
      {"empty input", {}},
      {"cut off after a continuation byte", hex("80")},
      {"cut off after nine continuation bytes", hex("FF FF FF FF FF FF FF FF FF")},
      {"eleven bytes", hex("80 80 80 80 80 80 80 80 80 80 00")},
  };
  for (const auto& c : cases) {
    Reader in(c.bytes);
    auto read = in.read_varint();
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().description(), "invalid varint") << c.name;
  }
}

// Nine bytes supply 63 bits, so just the lowest bit of the tenth has room. The other six set bits
// of 7F are ignored instead of being an error.
TEST(Varint, TenthByteBitsBeyondSixtyFourAreDropped) {
  const Bytes bytes = hex("FF FF FF FF FF FF FF FF FF 7F");
  Reader in(bytes);
  auto read = in.read_varint();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, ~0ull);
}

// The two bytes give 26 + 3 * 128 = 410; 410 >> 3 is tag 51 and the low three bits are wire type
// 2.
TEST(Key, SplitsTagAndWireType) {
  const Bytes bytes = hex("9A 03");  // tag 51, length-delimited
  Reader in(bytes);
  auto key = in.read_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->tag, 51u);
  EXPECT_EQ(key->wire_type, WireType::LengthDelimited);
}

TEST(Key, Failures) {
  struct Case {
    Bytes bytes;
    std::string description;
  };
  // 0F is 15, which splits into tag 1 and wire type 7. The fifth row is 2^32, one more than a key
  // may be. The sixth also ends in wire type bits 7 but reports the key value, so the range check
  // must come before the wire type check.
  const Case cases[] = {
      {hex("00"), "invalid tag value: 0"},
      {hex("0F"), "invalid wire type value: 7"},
      {hex("0E"), "invalid wire type value: 6"},
      {hex("80 80 80 80 10"), "invalid key value: 4294967296"},
      {hex("FF FF FF FF FF FF FF FF FF 01"), "invalid key value: 18446744073709551615"},
      {hex("80"), "invalid varint"},
  };
  for (const auto& c : cases) {
    Reader in(c.bytes);
    auto key = in.read_key();
    ASSERT_FALSE(key.has_value()) << c.description;
    EXPECT_EQ(key.error().description(), c.description);
  }
  // The largest key that fits in 32 bits is still a key.
  const Bytes largest = hex("FD FF FF FF 0F");  // tag 536870911, fixed32
  // The bytes give 4294967293, which is 536870911 * 8 + 5, and 5 is the fixed 32-bit wire type.
  Reader in(largest);
  auto key = in.read_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->tag, 536870911u);
  EXPECT_EQ(key->wire_type, WireType::ThirtyTwoBit);
}

// Writes a value into a buffer of the length the codec announces and returns what is read back.
// The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
template <class Codec>
typename Codec::Value round_trip(typename Codec::Value value, std::size_t expected_len) {
  Bytes buf(Codec::len(value));
  EXPECT_EQ(buf.size(), expected_len);
  Writer out(buf.data(), buf.data() + buf.size());
  Codec::write(out, value);
  Reader in(buf);
  typename Codec::Value read{};
  EXPECT_TRUE(Codec::read(in, read).has_value());
  EXPECT_TRUE(in.at_end());
  return read;
}

TEST(Codecs, IntegerMappingsRoundTrip) {
  // A negative Int32 is sign-extended to 64 bits and so takes ten bytes. The SInt types map -1 to
  // 1 and -64 to 127 first, which keeps small negative numbers in one byte.
  EXPECT_EQ(round_trip<Int32>(-1, 10), -1);
  EXPECT_EQ(round_trip<Int32>(std::numeric_limits<std::int32_t>::min(), 10),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_trip<Int64>(std::numeric_limits<std::int64_t>::min(), 10),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round_trip<UInt32>(4294967295u, 5), 4294967295u);
  EXPECT_EQ(round_trip<SInt32>(-1, 1), -1);
  EXPECT_EQ(round_trip<SInt32>(std::numeric_limits<std::int32_t>::min(), 5),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(round_trip<SInt32>(std::numeric_limits<std::int32_t>::max(), 5),
            std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(round_trip<SInt64>(std::numeric_limits<std::int64_t>::min(), 10),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round_trip<SInt64>(-64, 1), -64);
  EXPECT_EQ(round_trip<SFixed32>(-2, 4), -2);
  EXPECT_EQ(round_trip<Fixed64>(~0ull, 8), ~0ull);
  // Both fractions are exact in binary, so comparing for equality is sound.
  EXPECT_EQ(round_trip<Double>(-0.25, 8), -0.25);
  EXPECT_EQ(round_trip<Float>(1.5f, 4), 1.5f);
}

TEST(Codecs, BoolReadsAnyNonZeroVarintAsTrue) {
  // The first byte carries seven zero bits and the set bit comes in the second, so the whole
  // varint must be read before it is tested for zero.
  const Bytes bytes = hex("80 01");  // 128
  Reader in(bytes);
  bool value = false;
  ASSERT_TRUE(Bool::read(in, value).has_value());
  EXPECT_TRUE(value);
}

TEST(Codecs, Int32TakesTheLowThirtyTwoBitsOfAWideVarint) {
  const Bytes bytes = hex("FF FF FF FF 1F");  // 2^36 - 1
  Reader in(bytes);
  std::int32_t value = 0;
  ASSERT_TRUE(Int32::read(in, value).has_value());
  // The low 32 bits are all ones, which is -1 as a signed number; the bits above them are dropped
  // without an error.
  EXPECT_EQ(value, -1);
}

TEST(Codecs, FixedWidthIsLittleEndian) {
  Bytes buf(4);
  Writer out(buf.data(), buf.data() + buf.size());
  Fixed32::write(out, 0x01020304u);
  EXPECT_EQ(buf, hex("04 03 02 01"));
}

TEST(Utf8, AcceptsWellFormedText) {
  // A hex escape runs on for as long as hex digits follow, so the character after one must not be
  // a digit or a letter from a to f. In the last sample the h ends it.
  const char* const samples[] = {
      "",
      "plain ascii that is longer than eight bytes",
      "caf\xC3\xA9",
      "\xE2\x82\xAC",           // U+20AC
      "\xED\x9F\xBF",           // U+D7FF, just below the surrogates
      "\xEE\x80\x80",           // U+E000, just above them
      "\xF0\x9F\x98\x80",       // U+1F600
      "\xF4\x8F\xBF\xBF",       // U+10FFFF
      "abcdefg\xC3\xA9hijklm",  // non-ASCII in the middle of a chunk
  };
  for (const char* sample : samples) {
    const std::string s(sample);
    EXPECT_TRUE(is_valid_utf8(testing::text(s))) << testing::to_hex(testing::text(s));
  }
}

TEST(Utf8, RejectsMalformedText) {
  const char* const samples[] = {
      "\xFF",
      "\x80",              // lone continuation
      "\xC3",              // cut off
      "\xC0\xAF",          // overlong '/'
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong three-byte form
      "\xED\xA0\x80",      // U+D800, a surrogate
      "\xED\xBF\xBF",      // U+DFFF
      "\xF0\x80\x80\xAF",  // overlong four-byte form
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",
      "\xE2\x82",              // cut off
      "abcdefgh\xE2\x28\xA1",  // bad continuation after a chunk
  };
  for (const char* sample : samples) {
    const std::string s(sample);
    EXPECT_FALSE(is_valid_utf8(testing::text(s))) << testing::to_hex(testing::text(s));
  }
}

TEST(Utf8, FindsABadByteAtAnyPositionOfALongText) {
  // The ASCII fast path reads whole words; a fault must be seen wherever it sits.
  for (std::size_t at = 0; at < 70; ++at) {
    std::string good(70, 'x');
    // At the last position just one x is left to replace, so the text grows to 71 bytes and still
    // ends in a complete character.
    good.replace(at, 2, "\xC3\xA9");
    EXPECT_TRUE(is_valid_utf8(testing::text(good))) << at;
    std::string bad(70, 'x');
    bad[at] = '\xFF';
    EXPECT_FALSE(is_valid_utf8(testing::text(bad))) << at;
    // Here the text ends right after the first byte of a three-byte character, so the check must
    // notice missing bytes at any length from 1 to 70.
    std::string cut(at + 1, 'x');
    cut[at] = '\xE2';
    EXPECT_FALSE(is_valid_utf8(testing::text(cut))) << at;
  }
}

TEST(DecodeErrorText, ListsThePathInnermostFirst) {
  DecodeError error("invalid string value: data is not UTF-8 encoded");
  // Entries are pushed from the inside out, as an error passes from a field to the messages around
  // it, and they are printed in that order before the description.
  error.push("RuntimeForkFrom", "parent_session_id");
  error.push("RuntimeStartRequest", "fork_from");
  error.push("RpcRequest", "method");
  EXPECT_EQ(
      error.to_string(),
      "failed to decode Protobuf message: RuntimeForkFrom.parent_session_id: "
      "RuntimeStartRequest.fork_from: RpcRequest.method: invalid string value: data is not UTF-8 encoded");
  // The copy must have a path of its own: pushing a fourth entry onto the original leaves the copy
  // at three.
  const DecodeError copy = error;
  error.push("Outer", "field");
  EXPECT_EQ(copy.path().size(), 3u);
  EXPECT_EQ(error.path().size(), 4u);
  EXPECT_EQ(DecodeError("buffer underflow").to_string(),
            "failed to decode Protobuf message: buffer underflow");
}

TEST(EncodeErrors, RoomCheckStatesRequiredAndRemaining) {
  EXPECT_TRUE(check_room(10, 10).has_value());
  auto refused = check_room(11, 10);
  ASSERT_FALSE(refused.has_value());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(refused.error(), (EncodeError{11, 10}));
  EXPECT_EQ(refused.error().to_string(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 11, remaining: 10)");
}

TEST(BoxValue, CopiesAreDeepAndCompareByValue) {
  Box<std::vector<int>> a(std::vector<int>{1, 2});
  Box<std::vector<int>> b = a;
  // a still has two elements after this. Once both hold {1, 2, 3} they compare equal although
  // their storage is separate.
  b->push_back(3);
  EXPECT_EQ(a->size(), 2u);
  EXPECT_FALSE(a == b);
  a->push_back(3);
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace quorval::proto
