// Our codec against protoc's, on the test schema.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "protoc_oracle.hpp"
#include "quorval/proto/wiretest/conventions.pb.hpp"

namespace wiretest {
namespace {

using quorval::proto::testing::Bytes;
using quorval::proto::testing::expect_agrees_with_protoc;
using quorval::proto::testing::hex;
using quorval::proto::testing::kTestSchema;
using quorval::proto::testing::protoc_decode;
using quorval::proto::testing::protoc_decode_raw;
using quorval::proto::testing::protoc_encode;

// Gives the same Scalars message twice, as a C++ value and as protoc text, so the two must be
// edited together. The octal escapes in the text spell the same bytes as the hex ones in the
// value: \303\251 is C3 A9, and \000\377\200 is 00 FF 80. The integers sit at range limits or are
// negative, -2.5 and 0.5 are exact in binary, and mood 12 is given as a bare number.
TEST(ProtocOracle, EveryScalarType) {
  Scalars value{.f_double = -2.5,
                .f_float = 0.5f,
                .f_int32 = -7,
                .f_int64 = std::numeric_limits<std::int64_t>::min(),
                .f_uint32 = 4294967295u,
                .f_uint64 = std::numeric_limits<std::uint64_t>::max(),
                .f_sint32 = -300,
                .f_sint64 = -5000000000,
                .f_fixed32 = 7,
                .f_fixed64 = 8,
                .f_sfixed32 = -9,
                .f_sfixed64 = -10,
                .f_bool = true,
                .f_string = "h\xC3\xA9llo \"quoted\"",
                .f_bytes = {0x00, 0xFF, 0x80},
                .f_color = Color::COLOR_INFRA,
                .f_mood = static_cast<Mood>(12)};
  expect_agrees_with_protoc(kTestSchema, "wiretest.Scalars",
                            R"(f_double: -2.5 f_float: 0.5 f_int32: -7 f_int64: -9223372036854775808
                               f_uint32: 4294967295 f_uint64: 18446744073709551615 f_sint32: -300
                               f_sint64: -5000000000 f_fixed32: 7 f_fixed64: 8 f_sfixed32: -9 f_sfixed64: -10
                               f_bool: true f_string: "h\303\251llo \"quoted\"" f_bytes: "\000\377\200"
                               f_color: COLOR_INFRA f_mood: 12)",
                            value);
}

// The fields set here hold their type's default, yet the text still names them: with explicit
// presence, a set zero or empty message must stay distinct from an unset field.
TEST(ProtocOracle, ExplicitPresence) {
  Optionals value{.o_int32 = 0,
                  .o_string = "",
                  .o_bool = false,
                  .o_color = Color::COLOR_UNSPECIFIED,
                  .o_message = Scalars{},
                  .o_double = 0.0,
                  .o_uint32 = 0};
  expect_agrees_with_protoc(kTestSchema, "wiretest.Optionals",
                            "o_int32: 0 o_string: '' o_bool: false o_color: COLOR_UNSPECIFIED o_message {} "
                            "o_double: 0 o_uint32: 0",
                            value);
  // The opposite case: one field is set, and the rest must stay absent rather than appear as
  // zeros.
  expect_agrees_with_protoc(kTestSchema, "wiretest.Optionals", "o_uint32: 3", Optionals{.o_uint32 = 3u});
}

// Elements equal to the default still count in a list, so the empty string, empty bytes, zero and
// empty message must keep their places. The -0.0 entry differs from 0.0 only in its sign bit,
// which == ignores.
TEST(ProtocOracle, Lists) {
  Lists value{.r_int32 = {1, -1, 300},
              .r_sint64 = {-1, 1},
              .r_fixed32 = {5},
              .r_double = {1.5, -0.0},
              .r_bool = {true, false, true},
              .r_color = {Color::COLOR_RED, static_cast<Color>(40)},
              .r_string = {"a", "", "a"},
              .r_bytes = {{}, {0x01}},
              .r_message = {Scalars{}, Scalars{.f_int32 = 2}},
              .r_uint64 = {0, std::numeric_limits<std::uint64_t>::max()}};
  // This is not a raw string, so the backslash is doubled to let protoc's text parser see the
  // escape \001.
  expect_agrees_with_protoc(kTestSchema, "wiretest.Lists",
                            "r_int32: [1, -1, 300] r_sint64: [-1, 1] r_fixed32: 5 r_double: [1.5, -0] "
                            "r_bool: [true, false, true] r_color: [COLOR_RED, 40] "
                            "r_string: ['a', '', 'a'] r_bytes: ['', '\\001'] "
                            "r_message {} r_message { f_int32: 2 } r_uint64: [0, 18446744073709551615]",
                            value);
}

// An entry whose key or value is the default leaves that half out of the text: "b" has no value,
// and the entry "empty key" has no key. Protobuf fixes no order for map entries on the wire, so
// identical bytes are not demanded.
TEST(ProtocOracle, Maps) {
  Maps value;
  value.by_name = {{"a", "1"}, {"b", ""}, {"", "empty key"}};
  value.messages = {{"k", Scalars{.f_int32 = 3}}, {"e", Scalars{}}};
  value.by_number = {{-5, "neg"}, {0, "zero"}};
  value.colors = {{1, Color::COLOR_DARK_BLUE}, {2, static_cast<Color>(77)}};
  value.flags = {{true, {0xFF}}, {false, {}}};
  value.zigzag = {{-1, -2}};
  expect_agrees_with_protoc(
      kTestSchema, "wiretest.Maps",
      R"(by_name { key: "a" value: "1" } by_name { key: "b" } by_name { value: "empty key" }
                               messages { key: "k" value { f_int32: 3 } } messages { key: "e" value {} }
                               by_number { key: -5 value: "neg" } by_number { key: 0 value: "zero" }
                               colors { key: 1 value: COLOR_DARK_BLUE } colors { key: 2 value: 77 }
                               flags { key: true value: "\377" } flags { key: false }
                               zigzag { key: -1 value: -2 })",
      value, /*same_bytes=*/false);
}

// The nothing arm carries no data, so choosing it must still be visible as an empty message and
// not be confused with no arm chosen.
TEST(ProtocOracle, OneofArms) {
  expect_agrees_with_protoc(kTestSchema, "wiretest.Choice", "label: 'x' nothing {} after: 4",
                            Choice{.label = "x", .pick = Choice::Nothing{}, .after = 4});
  expect_agrees_with_protoc(kTestSchema, "wiretest.Choice", "other_scalars { f_bool: true }",
                            Choice{.pick = Choice::OtherScalars{Scalars{.f_bool = true}}});
}

// Tree nests in itself through a single child, a list, a map value and a oneof arm, and one value
// exercises all four.
TEST(ProtocOracle, RecursiveMessages) {
  Tree value{.name = "root"};
  value.child = Tree{.name = "child"};
  value.children = {Tree{.name = "first"}, Tree{}};
  value.named["n"] = Tree{.shape = Tree::Leaf{Leaf{.value = 9}}};
  value.shape = Tree::Left{Tree{.name = "left"}};
  expect_agrees_with_protoc(kTestSchema, "wiretest.Tree",
                            R"(name: "root" child { name: "child" } children { name: "first" } children {}
                               named { key: "n" value { leaf { value: 9 } } } left { name: "left" })",
                            value, /*same_bytes=*/false);
}

TEST(ProtocOracle, HandWrittenUnknownFieldsAreWellFormed) {
  // The unknown-field bytes the unit tests use, read by protoc without a schema.
  const Bytes bytes = hex("A0 06 96 01 BB 06 08 01 C3 06 10 02 C4 06 1A 01 61 BC 06 C5 06 01 02 03 04");
  // A tag is field number times 8 plus wire type, in varint form. A0 06 is 800, so field 100, type
  // 0, and 96 01 is 150. BB 06 is 827, opening group 103, which BC 06 (828) closes; C3 06 and C4
  // 06 do the same for the nested group 104. C5 06 is 837, field 104 with four little-endian
  // bytes, hence 0x04030201.
  EXPECT_EQ(protoc_decode_raw(bytes),
            "100: 150\n103 {\n  1: 1\n  104 {\n    2: 2\n  }\n  3: \"a\"\n}\n104: 0x04030201\n");
}

// Random values, many at once inside one list, through protoc and back.
class RandomValues {
 public:
  explicit RandomValues(std::uint32_t seed) : rng_(seed) {}

  // A coin toss before most fields leaves about half of them at their default, mixing omitted and
  // written fields. Draws come from one shared generator, so adding or reordering a line changes
  // the values that follow.
  Scalars scalars() {
    Scalars m;
    if (coin()) m.f_double = real();
    if (coin()) m.f_float = static_cast<float>(real());
    if (coin()) m.f_int32 = static_cast<std::int32_t>(bits());
    if (coin()) m.f_int64 = static_cast<std::int64_t>(bits());
    if (coin()) m.f_uint32 = static_cast<std::uint32_t>(bits());
    if (coin()) m.f_uint64 = bits();
    if (coin()) m.f_sint32 = static_cast<std::int32_t>(bits());
    if (coin()) m.f_sint64 = static_cast<std::int64_t>(bits());
    if (coin()) m.f_fixed32 = static_cast<std::uint32_t>(bits());
    if (coin()) m.f_fixed64 = bits();
    if (coin()) m.f_sfixed32 = static_cast<std::int32_t>(bits());
    if (coin()) m.f_sfixed64 = static_cast<std::int64_t>(bits());
    m.f_bool = coin();
    if (coin()) m.f_string = utf8();
    if (coin()) m.f_bytes = raw_bytes();
    // small() gives 0 to 4, so the enum number runs from -2 to 2 and includes negatives.
    if (coin()) m.f_color = static_cast<Color>(static_cast<std::int32_t>(small()) - 2);
    return m;
  }

  // Lengths are drawn separately and run from 0 to 4, so empty lists turn up as well.
  Lists lists() {
    Lists m;
    for (int i = small(); i > 0; --i)
      m.r_int32.push_back(static_cast<std::int32_t>(bits()));
    for (int i = small(); i > 0; --i)
      m.r_sint64.push_back(static_cast<std::int64_t>(bits()));
    for (int i = small(); i > 0; --i)
      m.r_fixed32.push_back(static_cast<std::uint32_t>(bits()));
    for (int i = small(); i > 0; --i)
      m.r_double.push_back(real());
    for (int i = small(); i > 0; --i)
      m.r_bool.push_back(coin());
    for (int i = small(); i > 0; --i)
      m.r_string.push_back(utf8());
    for (int i = small(); i > 0; --i)
      m.r_bytes.push_back(raw_bytes());
    // Integer halving turns 0 to 4 into 0, 0, 1, 1, 2, keeping the costlier nested messages few.
    for (int i = small() / 2; i > 0; --i)
      m.r_message.push_back(scalars());
    for (int i = small(); i > 0; --i)
      m.r_uint64.push_back(bits());
    return m;
  }

  // A repeated key overwrites the earlier entry, so a map can end up smaller than its loop count.
  // Empty keys are likely, as utf8() returns an empty string about one time in five.
  Maps maps() {
    Maps m;
    for (int i = small(); i > 0; --i)
      m.by_name[utf8()] = utf8();
    for (int i = small() / 2; i > 0; --i)
      m.messages[utf8()] = scalars();
    for (int i = small(); i > 0; --i)
      m.zigzag[static_cast<std::int32_t>(bits())] = static_cast<std::int64_t>(bits());
    return m;
  }

 private:
  bool coin() { return (rng_() & 1) != 0; }
  int small() { return static_cast<int>(rng_() % 5); }
  std::uint64_t bits() {
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined.
    const std::uint64_t value = (static_cast<std::uint64_t>(rng_()) << 32) | rng_();
    // The remainder keeps the shift within 0 to 63. A shift of 57 leaves at most 7 bits, a
    // one-byte varint; no shift with the top bit set needs ten bytes.
    return value >> (rng_() % 64);  // favour every varint length
  }
  // The range is finite, so no NaN appears; a NaN is unequal to itself and would defeat the
  // equality check after the round trip.
  double real() {
    std::uniform_real_distribution<double> dist(-1e6, 1e6);
    return dist(rng_);
  }
  std::string utf8() {
    // Whole UTF-8 sequences of one to four bytes, so joining any of them stays valid UTF-8, as a
    // protobuf string requires. The quote, backslash and newline exercise text escaping. The
    // remainder of 10 in the loop must match the number of pieces.
    static const char* const pieces[] = {
        "a", "Z", " ", "\"", "\\", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "0"};
    std::string out;
    for (int i = small() * 2; i > 0; --i)
      out += pieces[rng_() % 10];
    return out;
  }
  // The cast keeps the low 8 bits, so any byte value can occur, including zero and sequences that
  // are not UTF-8.
  std::vector<std::uint8_t> raw_bytes() {
    std::vector<std::uint8_t> out;
    for (int i = small() * 2; i > 0; --i)
      out.push_back(static_cast<std::uint8_t>(rng_()));
    return out;
  }

  std::mt19937 rng_;
};

// Our bytes read by protoc as text, that text encoded by protoc, and those
// bytes decoded by ours give back the value.
template <class M>
void expect_round_trip_through_protoc(const std::string& type, const M& value) {
  Bytes ours;
  // ASSERT returns from this helper only, so after a failure here the calling test carries on with
  // its next value.
  ASSERT_TRUE(value.encode(ours).has_value());
  const std::string text_format = protoc_decode(kTestSchema, type, ours);
  auto back = M::decode(protoc_encode(kTestSchema, type, text_format));
  // The error is read only on failure, since gtest evaluates the streamed message only then.
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, value) << text_format;
}

TEST(ProtocOracle, RandomValuesSurviveTheRoundTripThroughProtoc) {
  // The seed is fixed, and one generator serves all rounds, so later rounds continue the sequence
  // instead of repeating the first.
  RandomValues random(20240601);
  for (int round = 0; round < 3; ++round) {
    // Many random values ride in one message so protoc runs only a few times.
    Lists lists = random.lists();
    // Added to the 0 to 2 messages from lists(), this makes 40 to 42 per round.
    for (int i = 0; i < 40; ++i)
      lists.r_message.push_back(random.scalars());
    expect_round_trip_through_protoc("wiretest.Lists", lists);
    expect_round_trip_through_protoc("wiretest.Maps", random.maps());
  }
}

}  // namespace
}  // namespace wiretest
