// Debug texts: the message name and its fields in declaration order.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quorval/proto/debug_text.hpp"
#include "quorval/proto/wiretest/conventions.pb.hpp"

namespace wiretest {
namespace {

// Unlike the wire form, the debug text lists fields that hold their default too. An enum number
// without a name, such as the 9 in f_mood, is printed as the number.
TEST(DebugText, ScalarsShowEveryFieldInDeclarationOrder) {
  Scalars msg;
  msg.f_double = 1.0;
  msg.f_int32 = -3;
  msg.f_string = "hi";
  msg.f_bytes = {1, 255};
  msg.f_color = Color::COLOR_DARK_BLUE;
  msg.f_mood = static_cast<Mood>(9);
  EXPECT_EQ(
      msg.debug_text(),
      "Scalars { f_double: 1.0, f_float: 0.0, f_int32: -3, f_int64: 0, f_uint32: 0, f_uint64: 0, "
      "f_sint32: 0, f_sint64: 0, f_fixed32: 0, f_fixed64: 0, f_sfixed32: 0, f_sfixed64: 0, f_bool: false, "
      "f_string: \"hi\", f_bytes: [1, 255], f_color: DarkBlue, f_mood: 9 }");
}

// An optional field shows Some or None, so a present 0 differs from a missing value. Plain lists
// and maps have no such state and show empty brackets.
TEST(DebugText, PresenceListsMapsAndOneofs) {
  Optionals optionals;
  optionals.o_int32 = 0;
  optionals.o_color = Color::COLOR_INFRA;
  EXPECT_EQ(
      optionals.debug_text(),
      "Optionals { o_int32: Some(0), o_string: None, o_bool: None, o_color: Some(Infra), o_message: None, "
      "o_double: None, o_uint32: None }");

  Lists lists;
  lists.r_color = {Color::COLOR_RED, static_cast<Color>(7)};
  lists.r_string = {"a", "b"};
  EXPECT_EQ(lists.debug_text(),
            "Lists { r_int32: [], r_sint64: [], r_fixed32: [], r_double: [], r_bool: [], r_color: [Red, 7], "
            "r_string: [\"a\", \"b\"], r_bytes: [], r_message: [], r_uint64: [] }");

  Maps maps;
  maps.by_name = {{"k", "v"}};
  maps.colors = {{2, Color::COLOR_RED}};
  EXPECT_EQ(maps.debug_text(),
            "Maps { by_name: {\"k\": \"v\"}, messages: {}, by_number: {}, colors: {2: Red}, flags: {}, "
            "zigzag: {} }");

  Choice choice;
  EXPECT_EQ(choice.debug_text(), "Choice { label: \"\", pick: None, after: 0 }");
  choice.pick = Choice::Nothing{};
  // The outer name is the arm and the inner one its message type. A message without fields prints
  // as its bare name, with no braces.
  EXPECT_EQ(choice.debug_text(), "Choice { label: \"\", pick: Some(Nothing(Empty)), after: 0 }");
  choice.pick = Choice::OtherScalars{Scalars{.f_bool = true}};
  EXPECT_TRUE(
      choice.debug_text().starts_with("Choice { label: \"\", pick: Some(OtherScalars(Scalars { f_double"));
}

// The box around a nested tree is an implementation detail and leaves no trace in the text: Some(
// is followed directly by the Tree.
TEST(DebugText, BoxedValuesShowAsTheirContent) {
  Tree tree{.name = "top"};
  tree.child = Tree{.name = "kid"};
  EXPECT_EQ(tree.debug_text(),
            "Tree { name: \"top\", child: Some(Tree { name: \"kid\", child: None, children: [], named: {}, "
            "shape: None }), children: [], named: {}, shape: None }");
}

// An empty token stays "" and a set one becomes "***", so a log shows whether it was there but
// neither its value nor its length.
TEST(DebugText, MaskedFieldsShowOnlyWhetherTheyAreSet) {
  Credentials credentials{.user = "u"};
  EXPECT_EQ(credentials.debug_text(), "Credentials { user: \"u\", token: \"\" }");
  credentials.token = "s3cr3t";
  EXPECT_EQ(credentials.debug_text(), "Credentials { user: \"u\", token: \"***\" }");
}

// Control characters are escaped in hex without leading zeros, but the two bytes C3 A9 are one
// printable character and pass through unchanged.
TEST(DebugText, StringsAreQuotedWithEscapes) {
  EXPECT_EQ(quorval::proto::debug_quoted("a\"b\\c\nd\te\r\x01\x7F\xC3\xA9"),
            "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f}\xC3\xA9\"");
  // The length is given explicitly because a string_view made from the bare literal would stop at
  // the zero byte and be empty.
  EXPECT_EQ(quorval::proto::debug_quoted(std::string_view("\0", 1)), "\"\\0\"");
}

// The form changes with size: 1e15 is written out in full while 1e16 takes an exponent. Whole
// numbers keep ".0".
TEST(DebugText, FloatsUseTheShortestExactForm) {
  using quorval::proto::debug_double;
  using quorval::proto::debug_float;
  EXPECT_EQ(debug_double(1.0), "1.0");
  EXPECT_EQ(debug_double(-0.0), "-0.0");
  EXPECT_EQ(debug_double(0.1), "0.1");
  EXPECT_EQ(debug_double(1e15), "1000000000000000.0");
  EXPECT_EQ(debug_double(1e16), "1e16");
  EXPECT_EQ(debug_double(1.5e-7), "1.5e-7");
  EXPECT_EQ(debug_double(0.0001), "0.0001");
  EXPECT_EQ(debug_double(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(debug_double(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(debug_double(std::nan("")), "NaN");
  // The float needs its own function: 0.1f widened to double would print as 0.10000000149011612.
  EXPECT_EQ(debug_float(0.1f), "0.1");
  EXPECT_EQ(debug_float(3.0f), "3.0");
}

}  // namespace
}  // namespace wiretest
