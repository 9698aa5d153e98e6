// Malformed JSON texts: every syntax error with the place it reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/records/json_value.hpp"
#include "sample_records.hpp"

namespace quorval::records {
namespace {

// The kind stands beside the message because to_string() does not include it, and rows could
// otherwise agree in text but differ in kind.
struct SyntaxCase {
  std::string text;
  std::string message;
  ErrorKind kind;
};

TEST(JsonSyntax, ErrorsNameWhatWasWrongAndWhere) {
  // Most errors point at the byte that did not fit, such as the tab at column 3. Bad UTF-8 is
  // reported at the closing quote instead: one bad byte gives column 3, two give 4, three give 5.
  // A leading surrogate followed by the quote fails at the quote, column 8, while a trailing
  // surrogate on its own fails at its last digit, column 7.
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0", ErrorKind::eof},
      {"   ", "EOF while parsing a value at line 1 column 3", ErrorKind::eof},
      {"{}{}", "trailing characters at line 1 column 3", ErrorKind::syntax},
      {"{} x", "trailing characters at line 1 column 4", ErrorKind::syntax},
      {"[1,]", "trailing comma at line 1 column 4", ErrorKind::syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", ErrorKind::syntax},
      {R"({"a" 1})", "expected `:` at line 1 column 6", ErrorKind::syntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", ErrorKind::syntax},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", ErrorKind::syntax},
      {"{1:2}", "key must be a string at line 1 column 2", ErrorKind::syntax},
      {"[", "EOF while parsing a list at line 1 column 1", ErrorKind::eof},
      {"{", "EOF while parsing an object at line 1 column 1", ErrorKind::eof},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5", ErrorKind::eof},
      {R"("abc)", "EOF while parsing a string at line 1 column 4", ErrorKind::eof},
      {"nul", "EOF while parsing a value at line 1 column 3", ErrorKind::eof},
      {"nulx", "expected ident at line 1 column 4", ErrorKind::syntax},
      {"x", "expected value at line 1 column 1", ErrorKind::syntax},
      {"01", "invalid number at line 1 column 2", ErrorKind::syntax},
      {"-", "EOF while parsing a value at line 1 column 1", ErrorKind::eof},
      {"-a", "invalid number at line 1 column 2", ErrorKind::syntax},
      {"1.", "EOF while parsing a value at line 1 column 2", ErrorKind::eof},
      {"1.x", "invalid number at line 1 column 3", ErrorKind::syntax},
      {"1e", "EOF while parsing a value at line 1 column 2", ErrorKind::eof},
      {"1e+x", "invalid number at line 1 column 4", ErrorKind::syntax},
      {"1e400", "number out of range at line 1 column 5", ErrorKind::syntax},
      {R"("\x")", "invalid escape at line 1 column 3", ErrorKind::syntax},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6", ErrorKind::eof},
      {R"("\u12G4")", "invalid escape at line 1 column 6", ErrorKind::syntax},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8", ErrorKind::syntax},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13", ErrorKind::syntax},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7", ErrorKind::syntax},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       ErrorKind::syntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", ErrorKind::syntax},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4", ErrorKind::syntax},
      // A surrogate is no character even when it is encoded in UTF-8's form.
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5", ErrorKind::syntax},
      {"\"\xed\xbf\xbf\"", "invalid unicode code point at line 1 column 5", ErrorKind::syntax},
      {"[\n1,\n2\n3]", "expected `,` or `]` at line 4 column 1", ErrorKind::syntax},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0", ErrorKind::syntax},
  };
  for (const SyntaxCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_json(c.text);
    // Must stop the test when a text is accepted, since the lines below read the error of a result
    // that would have none.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.message);
    EXPECT_EQ(result.error().kind, c.kind);
  }
}

// 127 open levels are accepted and the 128th is refused.
TEST(JsonSyntax, NestingStopsAtTheHundredAndTwentyEighthLevel) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(deep_ok).has_value());

  // The error arises at the 128th opening bracket, hence column 128; the closing ones are not
  // reached.
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  auto result = parse_json(too_deep);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "recursion limit exceeded at line 1 column 128");

  // Records and their lists count the same levels.
  std::string nested_objects;
  // The list around these objects is level 1, so the 127th object is already level 128.
  for (int i = 0; i < 128; ++i)
    nested_objects += R"({"a":)";
  // The typed list and the untyped values within it share one count. Counted apart, 1 and 128
  // levels would give a different picture of where the limit lies.
  auto typed = from_json<std::vector<JsonValue>>("[" + nested_objects + "1" + std::string(128, '}') + "]");
  ASSERT_FALSE(typed.has_value());
  EXPECT_EQ(typed.error().message, "recursion limit exceeded");
}

// Skipping a member that no field wants goes through the same limit as reading one, so unknown
// data cannot nest deeper than known data.
TEST(JsonSyntax, UnknownMembersCountTowardsTheNestingLimit) {
  // The record's own object is the first level; a skipped member may hold
  // 126 more, and the 128th level fails where a read one would.
  const std::string head = R"({"enabled": true, "extra": )";
  // Gives n nested empty arrays, with n opening brackets followed by n closing ones.
  const auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 1 level for the record and 126 for the arrays make 127, the deepest that is accepted.
  auto ok = from_json<samples::KookChannel>(head + arrays(126) + "}");
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_TRUE(ok->enabled);

  std::string objects;
  // Each round adds five bytes, which gives the column in the table below: 27 bytes of head, 126
  // full rounds of 5 and one more brace make 658.
  for (int i = 0; i < 127; ++i)
    objects += R"({"a":)";
  // The head is 27 bytes long, so the 127th bracket is at column 154. With 5000 brackets the
  // column is the same, as reading stops at the limit however much follows.
  const std::vector<std::pair<std::string, std::string>> too_deep = {
      {head + arrays(127) + "}", "recursion limit exceeded at line 1 column 154"},
      {head + arrays(5000) + "}", "recursion limit exceeded at line 1 column 154"},
      {head + objects + "1" + std::string(127, '}') + "}", "recursion limit exceeded at line 1 column 658"},
  };
  for (const auto& [text, message] : too_deep) {
    // Only the start of the text goes into the trace, because the row with 5000 levels is over
    // 10000 bytes long.
    SCOPED_TRACE(text.substr(0, 40));
    auto result = from_json<samples::KookChannel>(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), message);
  }
  // In an inner record, the levels around it count too.
  const std::string inner = R"({"kook": {"enabled": true, "extra": )";
  // Two records stand around the arrays here, so 125 more levels reach 127, and 126 reach the
  // refused 128th.
  EXPECT_TRUE(from_json<samples::ChannelsConfig>(inner + arrays(125) + "}}").has_value());
  auto nested = from_json<samples::ChannelsConfig>(inner + arrays(126) + "}}");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message, "recursion limit exceeded");

  // Malformed text inside a skipped member is still refused, but a comma before a closing bracket
  // reads "expected value" here, where parse_json says "trailing comma". The last two texts lack
  // `enabled` as well; the end of the text is met first and is what gets reported.
  const std::vector<std::pair<std::string, std::string>> broken = {
      {R"({"extra": [1,], "enabled": true})", "expected value at line 1 column 14"},
      {R"({"extra": {"a":1,}, "enabled": true})", "key must be a string at line 1 column 18"},
      {R"({"extra": {"a" 1}, "enabled": true})", "expected `:` at line 1 column 16"},
      {R"({"extra": [1 2], "enabled": true})", "expected `,` or `]` at line 1 column 14"},
      {R"({"extra": 01, "enabled": true})", "invalid number at line 1 column 12"},
      {R"({"extra": "a)", "EOF while parsing a string at line 1 column 12"},
      {R"({"extra": [)", "EOF while parsing a list at line 1 column 11"},
  };
  for (const auto& [text, message] : broken) {
    SCOPED_TRACE(text);
    auto result = from_json<samples::KookChannel>(text);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), message);
  }
}

TEST(JsonSyntax, StringsDecodeEscapesAndSurrogatePairs) {
  // A raw string, so the backslashes reach the parser and are decoded there and not by the C++
  // compiler.
  auto value = parse_json(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00", "é"])");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_EQ((*value)[0], "\"\\/\b\f\n\r\t");
  EXPECT_EQ((*value)[1], "\u00e9\u4e2d");
  // The pair forms one character: 0x10000 + (0xD83D - 0xD800) * 0x400 + (0xDE00 - 0xDC00) =
  // 0x1F600.
  EXPECT_EQ((*value)[2], "\U0001F600");
  // Characters beyond ASCII may also stand unescaped and pass through as they are.
  EXPECT_EQ((*value)[3], "é");
}

// The kind chosen for a number follows from its text: unsigned if it is not negative and fits 64
// bits, signed if negative, and otherwise a float.
TEST(JsonSyntax, NumbersKeepTheirKind) {
  auto value = parse_json(
      "[0, 18446744073709551615, -9223372036854775808, 18446744073709551616, -0, 1.5, 2e3, 1e-400]");
  ASSERT_TRUE(value.has_value()) << value.error().to_string();
  EXPECT_TRUE((*value)[0].is_number_unsigned());
  EXPECT_EQ((*value)[1].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ((*value)[2].get<std::int64_t>(), INT64_MIN);
  // Beyond 64 bits, and "-0", are floats.
  EXPECT_TRUE((*value)[3].is_number_float());
  // 2 to the 64th is exactly representable as a double, so nothing is lost in this row.
  EXPECT_DOUBLE_EQ((*value)[3].get<double>(), 18446744073709551616.0);
  // An integer zero has no sign; as a float, "-0" can keep it.
  EXPECT_TRUE((*value)[4].is_number_float());
  EXPECT_DOUBLE_EQ((*value)[5].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ((*value)[6].get<double>(), 2000.0);
  // A number too small for a double becomes 0, while one too large, such as 1e400, is an error.
  EXPECT_DOUBLE_EQ((*value)[7].get<double>(), 0.0);
}

}  // namespace
}  // namespace quorval::records
