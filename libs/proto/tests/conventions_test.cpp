// The wire conventions every generated message follows, checked on a schema
// of our own (tests/schema/wiretest) that uses every kind of field.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quorval/proto/wiretest/conventions.pb.hpp"
#include "wire_bytes.hpp"

namespace wiretest {
namespace {

using quorval::proto::testing::Bytes;
using quorval::proto::testing::cat;
using quorval::proto::testing::delimited;
using quorval::proto::testing::encode;
using quorval::proto::testing::hex;
using quorval::proto::testing::text;
using quorval::proto::testing::to_hex;
using quorval::proto::testing::varint;

// Decodes bytes that the test expects to be valid. A failure is recorded with the decoder's own
// error text but does not stop the test: the caller gets a default M instead, so the comparison
// that follows usually fails as well and shows which value was lost.
template <class M>
M decode_ok(const Bytes& bytes) {
  // decode hands back either a message or an error, so the result has to be tested before it is
  // dereferenced. Both uses below choose their branch by that test.
  auto decoded = M::decode(bytes);
  EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().to_string());
  return decoded ? *decoded : M{};
}

// Checks the two halves separately: a default message must write no bytes at all, and no bytes
// must read back as a message equal to the default. A round trip alone would also pass if defaults
// were written out needlessly.
template <class M>
void expect_default_round_trip() {
  EXPECT_TRUE(encode(M{}).empty());
  EXPECT_EQ(decode_ok<M>({}), M{});
}

TEST(Defaults, EncodeToNothingAndDecodeFromNothing) {
  expect_default_round_trip<Scalars>();
  expect_default_round_trip<Optionals>();
  expect_default_round_trip<Lists>();
  expect_default_round_trip<Maps>();
  expect_default_round_trip<Choice>();
  expect_default_round_trip<Tree>();
  expect_default_round_trip<Outer>();
  expect_default_round_trip<Keywords>();
  // A one-of with no arm set is an empty optional, not its first arm, which is why it adds nothing
  // to the wire.
  EXPECT_FALSE(Choice{}.pick.has_value());
}

// Sets one field at a time on a fresh message, so the bytes hold just that field's key and value.
// The key is (tag << 3) | wire type: tag 1 as 64-bit gives 09, and tag 16 as varint gives 128,
// which needs the two bytes 80 01.
TEST(Scalars, EachTypeHasItsWireForm) {
  struct Case {
    const char* field;
    std::function<void(Scalars&)> set;
    // Upper-case hex with single spaces. The same text is compared with to_hex output and parsed
    // by hex, so a row must keep this exact form.
    const char* bytes;
  };
  // A negative int32 or enum is sign-extended to 64 bits first, so -1 takes ten bytes. The sint
  // types use zigzag instead: -1 becomes 1 and -2 becomes 3. In AC 02 the low seven bits come
  // first: 44 + (2 << 7) = 300.
  const Case cases[] = {
      {"double", [](Scalars& m) { m.f_double = 1.0; }, "09 00 00 00 00 00 00 F0 3F"},
      {"float", [](Scalars& m) { m.f_float = 1.0f; }, "15 00 00 80 3F"},
      {"int32 negative", [](Scalars& m) { m.f_int32 = -1; }, "18 FF FF FF FF FF FF FF FF FF 01"},
      {"int64", [](Scalars& m) { m.f_int64 = 300; }, "20 AC 02"},
      {"uint32 high bit", [](Scalars& m) { m.f_uint32 = 4294967295u; }, "28 FF FF FF FF 0F"},
      {"uint64", [](Scalars& m) { m.f_uint64 = 1; }, "30 01"},
      {"sint32", [](Scalars& m) { m.f_sint32 = -1; }, "38 01"},
      {"sint64", [](Scalars& m) { m.f_sint64 = -2; }, "40 03"},
      {"fixed32", [](Scalars& m) { m.f_fixed32 = 1; }, "4D 01 00 00 00"},
      {"fixed64", [](Scalars& m) { m.f_fixed64 = 2; }, "51 02 00 00 00 00 00 00 00"},
      {"sfixed32", [](Scalars& m) { m.f_sfixed32 = -1; }, "5D FF FF FF FF"},
      {"sfixed64", [](Scalars& m) { m.f_sfixed64 = -1; }, "61 FF FF FF FF FF FF FF FF"},
      {"bool", [](Scalars& m) { m.f_bool = true; }, "68 01"},
      {"string", [](Scalars& m) { m.f_string = "hi"; }, "72 02 68 69"},
      {"bytes",
       [](Scalars& m) {
         // FF cannot occur in UTF-8 and 00 would end a C string, so this value shows that bytes
         // fields are carried by length alone.
         m.f_bytes = {0xFF, 0x00};
       },
       "7A 02 FF 00"},
      {"enum", [](Scalars& m) { m.f_color = Color::COLOR_RED; }, "80 01 01"},
      {"negative enum", [](Scalars& m) { m.f_color = Color::COLOR_INFRA; },
       "80 01 FF FF FF FF FF FF FF FF FF 01"},
  };
  for (const auto& c : cases) {
    Scalars msg;
    c.set(msg);
    EXPECT_EQ(to_hex(encode(msg)), c.bytes) << c.field;
    // The decoder is checked against the literal bytes, not against the encoder's output, so a
    // mistake made the same way on both sides cannot cancel out.
    EXPECT_EQ(decode_ok<Scalars>(hex(c.bytes)), msg) << c.field;
  }
}

// The fields are assigned in the order 14, 3, 16 but written as 3, 14, 16. The decoder gets them
// in the order 16, 14, 3 and must build the same message.
TEST(Scalars, FieldsGoOutInTagOrderAndComeInAnyOrder) {
  Scalars msg;
  msg.f_string = "s";
  msg.f_int32 = 5;
  msg.f_color = Color::COLOR_DARK_BLUE;
  EXPECT_EQ(to_hex(encode(msg)), "18 05 72 01 73 80 01 02");
  EXPECT_EQ(decode_ok<Scalars>(hex("80 01 02 72 01 73 18 05")), msg);
}

// A scalar or string that occurs twice is overwritten, not joined: 72 01 61 sets "a" and 72 01 62
// then sets "b". Embedded messages behave differently and combine.
TEST(Scalars, LaterOccurrenceReplacesEarlier) {
  const Scalars msg = decode_ok<Scalars>(hex("72 01 61 18 01 72 01 62 18 02"));
  EXPECT_EQ(msg.f_string, "b");
  EXPECT_EQ(msg.f_int32, 2);
}

TEST(Scalars, BytesFieldTakesAnyBytes) {
  EXPECT_EQ(decode_ok<Scalars>(hex("7A 01 FF")).f_bytes, hex("FF"));
}

// Enum fields hold numbers the schema has no name for: 9 in tag 16 and 7 in tag 17 come back out
// byte for byte. Only short_name tells the difference, by returning nullopt for them.
TEST(Enums, UnknownNumbersSurviveDecodeAndEncode) {
  const Scalars msg = decode_ok<Scalars>(hex("80 01 09 88 01 07"));
  EXPECT_EQ(static_cast<int>(msg.f_color), 9);
  EXPECT_EQ(static_cast<int>(msg.f_mood), 7);
  EXPECT_EQ(to_hex(encode(msg)), "80 01 09 88 01 07");
  EXPECT_EQ(short_name(msg.f_color), std::nullopt);
  // The type's own prefix is dropped before the words are joined, so COLOR_DARK_BLUE becomes
  // DarkBlue. The Mood values carry no such prefix and keep all their words.
  EXPECT_EQ(short_name(Color::COLOR_DARK_BLUE), "DarkBlue");
  EXPECT_EQ(short_name(Mood::IN_PROGRESS), "InProgress");
  EXPECT_EQ(short_name(Mood::CALM), "Calm");
  EXPECT_EQ(short_name(Color::COLOR_UNSPECIFIED), "Unspecified");
}

// For an optional field, presence decides whether it is written, not the value. All seven fields
// here hold their default, yet each gets a key: the empty string is 12 00, the empty message 2A
// 00, and the double 31 followed by eight zero bytes.
TEST(Optionals, PresentDefaultsAreWrittenAndReadBackPresent) {
  Optionals msg;
  msg.o_int32 = 0;
  msg.o_string = "";
  msg.o_bool = false;
  msg.o_color = Color::COLOR_UNSPECIFIED;
  msg.o_message = Scalars{};
  msg.o_double = 0.0;
  msg.o_uint32 = 0;
  const char* expected = "08 00 12 00 18 00 20 00 2A 00 31 00 00 00 00 00 00 00 00 38 00";
  EXPECT_EQ(to_hex(encode(msg)), expected);
  const Optionals back = decode_ok<Optionals>(hex(expected));
  EXPECT_EQ(back, msg);
  EXPECT_TRUE(back.o_message.has_value());
  EXPECT_TRUE(back.o_string.has_value());
}

// Each further occurrence is read into the message already there. The last one overwrites f_int32
// while the 7 from the second stays; starting from a new message each time would lose it.
TEST(Optionals, RepeatedOccurrencesOfAMessageCombineFieldByField) {
  // f_int32 5, then f_uint32 7, then f_int32 6 again.
  const Optionals msg = decode_ok<Optionals>(hex("2A 02 18 05 2A 02 28 07 2A 02 18 06"));
  ASSERT_TRUE(msg.o_message.has_value());
  EXPECT_EQ(msg.o_message->f_int32, 6);
  EXPECT_EQ(msg.o_message->f_uint32, 7u);
}

// A packed list is one key, a byte count and the values back to back. The count is in bytes, not
// elements: 1, -1 and 300 take 1 + 10 + 2 = 13 bytes, hence 0D.
TEST(Lists, NumericListsAreWrittenPacked) {
  Lists msg;
  msg.r_int32 = {1, -1, 300};
  msg.r_fixed32 = {1, 2};
  msg.r_bool = {true, false};
  msg.r_color = {Color::COLOR_RED, static_cast<Color>(9)};
  EXPECT_EQ(to_hex(encode(msg)),
            "0A 0D 01 FF FF FF FF FF FF FF FF FF 01 AC 02 "
            "1A 08 01 00 00 00 02 00 00 00 "
            "2A 02 01 00 "
            "32 02 01 09");
}

// The wire type in the key tells the forms apart: for tag 1, 0A opens a packed run and 08 carries
// a single element. A reader must take both, whichever one the writer uses.
TEST(Lists, PackedAndUnpackedFormsReadTheSame) {
  const Lists packed =
      decode_ok<Lists>(hex("0A 04 01 02 AC 02 1A 08 01 00 00 00 02 00 00 00 22 08 00 00 00 00 00 00 F0 3F"));
  const Lists unpacked =
      decode_ok<Lists>(hex("08 01 08 02 08 AC 02 1D 01 00 00 00 1D 02 00 00 00 21 00 00 00 00 00 00 F0 3F"));
  EXPECT_EQ(packed, unpacked);
  EXPECT_EQ(packed.r_int32, (std::vector<std::int32_t>{1, 2, 300}));
  EXPECT_EQ(packed.r_fixed32, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(packed.r_double, (std::vector<double>{1.0}));
  // Both forms of one list append to each other.
  EXPECT_EQ(decode_ok<Lists>(hex("08 07 0A 02 08 09 08 0A")).r_int32,
            (std::vector<std::int32_t>{7, 8, 9, 10}));
  // An empty packed run adds nothing.
  EXPECT_TRUE(decode_ok<Lists>(hex("0A 00")).r_int32.empty());
}

// Length-delimited elements cannot be packed, so each has its own key. Empty elements are written
// too, as 3A 00, 42 00 and 4A 00; leaving them out, as for a plain field, would change the length
// of the list.
TEST(Lists, StringsAndMessagesGoOneOccurrencePerElementInOrder) {
  Lists msg;
  msg.r_string = {"a", "", "a"};
  msg.r_bytes = {{0xFF}, {}};
  msg.r_message = {Scalars{}, Scalars{.f_int32 = 1}};
  const char* expected = "3A 01 61 3A 00 3A 01 61 42 01 FF 42 00 4A 00 4A 02 18 01";
  EXPECT_EQ(to_hex(encode(msg)), expected);
  EXPECT_EQ(decode_ok<Lists>(hex(expected)), msg);
}

// An entry is a small message with the key in tag 1 and the value in tag 2, each left out when it
// is the default. The entry itself is still written, so false -> empty shrinks to 2A 00 but is not
// lost. Only the key of zigzag is zigzag-coded: the value 2 goes out as 02.
TEST(Maps, EntriesLeaveDefaultKeysAndValuesOut) {
  Maps msg;
  msg.by_name = {{"a", "1"}, {"b", ""}};
  msg.by_number = {{0, "x"}};
  msg.flags = {{false, {}}};
  msg.zigzag = {{-1, 2}};
  const char* expected =
      "0A 06 0A 01 61 12 01 31 "  // "a" -> "1"
      "0A 03 0A 01 62 "           // "b" -> ""
      "1A 03 12 01 78 "           // 0 -> "x"
      "2A 00 "                    // false -> empty bytes
      "32 04 08 01 10 02";        // -1 (zigzag) -> 2
  EXPECT_EQ(to_hex(encode(msg)), expected);
  EXPECT_EQ(decode_ok<Maps>(hex(expected)), msg);
}

TEST(Maps, MessageValues) {
  Maps msg;
  // "k" is listed first but "e" is written first, because entries go out in key order. That makes
  // the output the same however the map was filled.
  msg.messages = {{"k", Scalars{.f_int32 = 3}}, {"e", Scalars{}}};
  const char* expected = "12 03 0A 01 65 12 07 0A 01 6B 12 02 18 03";
  EXPECT_EQ(to_hex(encode(msg)), expected);
  EXPECT_EQ(decode_ok<Maps>(hex(expected)), msg);
  // Two value occurrences inside one entry combine.
  const Maps merged = decode_ok<Maps>(hex("12 0B 0A 01 6B 12 02 18 05 12 02 28 07"));
  // The entry is 3 + 4 + 4 = 11 bytes (0B): the key and two values. The second value adds f_uint32
  // without clearing the f_int32 that the first one set.
  EXPECT_EQ(merged.messages.at("k"), (Scalars{.f_int32 = 5, .f_uint32 = 7}));
}

TEST(Maps, ReadingRules) {
  // Value before key, an unknown field inside the entry, and a missing key.
  const Maps msg = decode_ok<Maps>(hex("0A 08 12 01 76 18 05 0A 01 6B 0A 03 12 01 77"));
  // The first entry is 3 + 2 + 3 = 8 bytes: the value, the unknown tag 3, then the key. The second
  // has no key, so its value lands under the empty string.
  EXPECT_EQ(msg.by_name, (std::map<std::string, std::string>{{"k", "v"}, {"", "w"}}));
  // A later entry with the same key replaces the value.
  EXPECT_EQ(decode_ok<Maps>(hex("0A 06 0A 01 61 12 01 31 0A 06 0A 01 61 12 01 32")).by_name.at("a"), "2");
  // Unknown enumeration values in map values are kept.
  const Maps colors = decode_ok<Maps>(hex("22 04 08 05 10 07"));
  EXPECT_EQ(static_cast<int>(colors.colors.at(5)), 7);
  EXPECT_EQ(to_hex(encode(colors)), "22 04 08 05 10 07");
}

// Nothing has no content to write, so the pair 22 00 is the only sign that this arm was chosen. It
// sits between label (tag 1) and after (tag 6) by its tag, although it belongs to a one-of.
TEST(Oneof, ASetArmIsWrittenEvenWhenEmptyAndFieldsStayInTagOrder) {
  Choice msg;
  msg.label = "x";
  msg.pick = Choice::Nothing{};
  msg.after = 1;
  EXPECT_EQ(to_hex(encode(msg)), "0A 01 78 22 00 30 01");
  const Choice back = decode_ok<Choice>(hex("30 01 22 00 0A 01 78"));
  EXPECT_EQ(back, msg);
  ASSERT_TRUE(back.pick.has_value());
  EXPECT_TRUE(std::holds_alternative<Choice::Nothing>(*back.pick));
}

// An arm merges only if it is the one currently held. Switching to another arm discards the old
// content, so coming back to the first starts from an empty message: in the third case the earlier
// f_int32 of 5 is gone.
TEST(Oneof, TheLastArmWinsAndTheSameArmMerges) {
  struct Case {
    const char* name;
    const char* bytes;
    // Scalars and OtherScalars both carry a Scalars message but are wrapper types of their own, so
    // the comparison also checks which arm was chosen and not just its content.
    Choice expected;
  };
  const Case cases[] = {
      {"another arm replaces", "12 02 18 05 1A 02 08 01",
       Choice{.pick = Choice::Lists{wiretest::Lists{.r_int32 = {1}}}}},
      {"the same arm merges", "12 02 18 05 12 02 28 07",
       Choice{.pick = Choice::Scalars{wiretest::Scalars{.f_int32 = 5, .f_uint32 = 7}}}},
      {"an arm that comes back starts afresh", "12 02 18 05 1A 00 12 02 28 07",
       Choice{.pick = Choice::Scalars{wiretest::Scalars{.f_uint32 = 7}}}},
      {"two arms of the same type are different arms", "12 02 18 05 2A 02 28 07",
       Choice{.pick = Choice::OtherScalars{wiretest::Scalars{.f_uint32 = 7}}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_ok<Choice>(hex(c.bytes)), c.expected) << c.name;
}

// Known fields stand between the unknown ones, so a skip that stops a byte early or late spoils
// f_bool or f_int32. The group has no length: the reader must walk its fields and the nested group
// to find the matching end key BC 06.
TEST(UnknownFields, EveryWireTypeIsSkippedAndNotKept) {
  const Bytes bytes = cat({
      hex("A0 06 96 01"),                    // tag 100, varint
      hex("68 01"),                          // f_bool = true
      hex("A9 06 01 02 03 04 05 06 07 08"),  // tag 101, 64-bit
      delimited(102, text("ignored")),       // tag 102, length-delimited
      // tag 103, a group holding a varint, a nested group and a string
      hex("BB 06 08 01 C3 06 10 02 C4 06 1A 01 61 BC 06"),
      hex("C5 06 01 02 03 04"),  // tag 104, 32-bit
      hex("18 2A"),              // f_int32 = 42
  });
  const Scalars msg = decode_ok<Scalars>(bytes);
  EXPECT_EQ(msg, (Scalars{.f_int32 = 42, .f_bool = true}));
  // Unknown fields are dropped, unlike unknown enum numbers, which are kept. A message decoded and
  // encoded again is therefore shorter here.
  EXPECT_EQ(to_hex(encode(msg)), "18 2A 68 01");
}

// The skipped field counts towards the enclosing length: in 2A 05 A0 06 01 18 03, three of the
// five bytes are unknown. An arm whose only content is unknown is still selected.
TEST(UnknownFields, AreSkippedInsideNestedMessagesEntriesAndArms) {
  EXPECT_EQ(decode_ok<Optionals>(hex("2A 05 A0 06 01 18 03")).o_message, (Scalars{.f_int32 = 3}));
  EXPECT_EQ(decode_ok<Maps>(hex("0A 08 0A 01 61 A0 06 01 12 00")).by_name.size(), 1u);
  const Choice arm = decode_ok<Choice>(hex("22 03 A0 06 01"));
  ASSERT_TRUE(arm.pick.has_value());
  EXPECT_TRUE(std::holds_alternative<Choice::Nothing>(*arm.pick));
}

// A chain of `levels` messages below the top-level one, each the field `tag`
// of the one above it.
Bytes nested_chain(int levels, std::uint32_t tag) {
  // Built from the inside out: the innermost message is empty and each turn wraps what exists so
  // far. Two levels of tag 2 give 12 00 and then 12 02 12 00.
  Bytes inner;
  for (int i = 0; i < levels; ++i)
    inner = delimited(tag, inner);
  return inner;
}

// The limit counts messages below the top one, so 100 pass and 101 fail. It is tried through a
// plain field and through a one-of arm, since both must spend the same budget.
TEST(Nesting, OneHundredLevelsDecodeAndTheHundredAndFirstFails) {
  const std::uint32_t child_tag = 2;
  const std::uint32_t left_arm_tag = 5;
  for (const std::uint32_t tag : {child_tag, left_arm_tag}) {
    auto ok = Tree::decode(nested_chain(100, tag));
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    auto deep = Tree::decode(nested_chain(101, tag));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().description(), "recursion limit reached");
    // Each level adds its entry as the error travels outwards, including the field whose message
    // could not be entered, hence 101 entries.
    ASSERT_EQ(deep.error().path().size(), 101u);
    // An error inside an arm is reported under the name of the one-of, "shape", not under the name
    // of the arm.
    const char* field = tag == child_tag ? "child" : "shape";
    for (const auto& entry : deep.error().path()) {
      EXPECT_EQ(entry, (quorval::proto::PathEntry{"Tree", field}));
    }
  }
}

TEST(Nesting, MapEntriesCountAsALevel) {
  // Each step through `named` is an entry and the tree inside it: two levels.
  auto chain = [](int steps) {
    // Tag 4 is the map and tag 2 the value inside its entry. 50 steps use exactly 100 levels; 51
    // would need 102.
    Bytes inner;
    for (int i = 0; i < steps; ++i)
      inner = delimited(4, delimited(2, inner));
    return inner;
  };
  EXPECT_TRUE(Tree::decode(chain(50)).has_value());
  auto deep = Tree::decode(chain(51));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description(), "recursion limit reached");
}

TEST(Nesting, RecursionThroughSeveralMessages) {
  // Outer.body.middle -> Middle.inner -> Inner.back -> Outer ...: each step one level.
  auto chain = [](int levels) {
    Bytes inner;
    for (int depth = levels; depth >= 1; --depth) {
      // Level `depth` is held by a message at level depth - 1: an Outer, a Middle, an Inner, an Outer...
      const std::uint32_t holder_tags[] = {1, 2, 1};  // Outer.middle, Middle.inner, Inner.back
      // At depth 1 the index is 0 and an Outer holds the field, at depth 2 a Middle, at depth 3 an
      // Inner, and then it repeats. A wrong tag here would be skipped as unknown or misread, and
      // the chain would not nest as intended.
      inner = delimited(holder_tags[(depth - 1) % 3], inner);
    }
    return inner;
  };
  // 99 levels end on an Outer arm; 102 levels need one more than allowed.
  EXPECT_TRUE(Outer::decode(chain(99)).has_value());
  auto deep = Outer::decode(chain(102));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().description(), "recursion limit reached");
}

// Skipping a group recurses too, so unknown data has to obey the same limit as known messages. No
// known field is involved, so the error text has no path.
TEST(Nesting, UnknownGroupsSpendTheBudget) {
  auto groups = [](int depth) {
    Bytes out;
    for (int i = 0; i < depth; ++i)
      out = cat({hex("A3 06"), out, hex("A4 06")});  // tag 100 start/end
    return out;
  };
  EXPECT_TRUE(Scalars::decode(groups(100)).has_value());
  auto deep = Scalars::decode(groups(101));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().to_string(), "failed to decode Protobuf message: recursion limit reached");
}

Tree tree_chain(int levels) {
  Tree top{.name = "0"};
  Tree* at = &top;
  for (int i = 1; i <= levels; ++i) {
    at->child = Tree{.name = std::to_string(i)};
    // The first star opens the optional and the second the box that holds the child. The pointer
    // then stands on the new tree, so the next turn hangs its child one level lower.
    at = &**at->child;
  }
  return top;
}

// The limit belongs to the decoder alone: a chain of 101 can be built and encoded, but its bytes
// are refused on the way back.
TEST(Nesting, DeepValuesRoundTripThroughOurEncoder) {
  const Tree top = tree_chain(100);
  const Bytes bytes = top.encode_to_bytes();
  EXPECT_EQ(bytes.size(), top.encoded_len());
  EXPECT_EQ(decode_ok<Tree>(bytes), top);
  EXPECT_FALSE(Tree::decode(tree_chain(101).encode_to_bytes()).has_value());
}

// Child, map value and one-of arm each hold a boxed Tree. Copying must copy what is in the box; if
// only a pointer were copied, changing the copy would show in the original.
TEST(Values, CopiesShareNothing) {
  Tree original = tree_chain(3);
  original.named["x"] = Tree{.name = "named"};
  original.shape = Tree::Left{Tree{.name = "left"}};
  Tree copy = original;
  EXPECT_EQ(copy, original);
  (*copy.child)->name = "changed";
  (*copy.named.at("x")).name = "changed";
  (*std::get<Tree::Left>(*copy.shape).value).name = "changed";
  EXPECT_EQ((*original.child)->name, "1");
  EXPECT_EQ((*original.named.at("x")).name, "named");
  EXPECT_EQ((*std::get<Tree::Left>(*original.shape).value).name, "left");
  EXPECT_NE(copy, original);
}

// The buffer is not cleared first, so a caller can put its own bytes, such as a header, before the
// message.
TEST(Encode, AppendsToWhatTheBufferHolds) {
  Bytes buf = hex("AA BB");
  const Scalars msg{.f_bool = true};
  ASSERT_TRUE(msg.encode(buf).has_value());
  EXPECT_EQ(to_hex(buf), "AA BB 68 01");
}

TEST(Encode, ToBytesMatchesEncode) {
  const Scalars msg{.f_int64 = -5, .f_string = "text", .f_color = Color::COLOR_RED};
  EXPECT_EQ(msg.encode_to_bytes(), encode(msg));
  // Capacity equal to the encoded length shows that the buffer was sized once up front. One that
  // grew while being written could end up larger than needed.
  EXPECT_EQ(msg.encode_to_bytes().capacity(), msg.encoded_len());
}

// The underscore exists only in the C++ member names. The wire carries tags, and the debug text
// shows the schema names.
TEST(Names, KeywordFieldsGetATrailingUnderscore) {
  Keywords msg;
  msg.class_ = "c";
  msg.default_ = 2;
  msg.delete_ = true;
  EXPECT_EQ(to_hex(encode(msg)), "0A 01 63 10 02 18 01");
  EXPECT_EQ(msg.debug_text(), "Keywords { class: \"c\", default: 2, delete: true }");
}

}  // namespace
}  // namespace wiretest
