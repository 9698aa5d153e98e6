// Text that toml++ must never see: keys, tables and inline values nested
// past the depth limit (toml++ recurses once per level and overflows the
// stack) and non-ASCII characters where TOML allows only ASCII (toml++ runs
// into undefined behaviour on some of them). parse_toml refuses both with its
// own error at the line and column.

#include <gtest/gtest.h>

#include <string>

#include "quorval/records/toml_value.hpp"

namespace quorval::records {
namespace {

// With "a." the caller adds the last segment itself: repeat("a.", 127) + "a" is a key of 128
// segments.
std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

// Levels add up across a table header, the keys below it, arrays and the keys of inline tables;
// the braces themselves add none. In "a = " followed by 200 "[", the key a is level 1, so the
// 128th bracket, at column 4 + 128 = 132, opens level 129 and is refused.
constexpr const char* kDeep = "keys, tables and arrays nested deeper than 128 levels";
constexpr const char* kOutside = "non-ASCII character outside a string or comment";
// Spaces and line breaks after the backslash do not end the wait: the first other character must
// be ASCII, even when it comes lines later. Elsewhere in such a string non-ASCII text is allowed.
constexpr const char* kBackslash = "non-ASCII character after a backslash in a multi-line string";

struct Refused {
  const char* name;
  std::string text;
  std::string message;
  // Where the first refused character stands, counted from 1 in characters, not bytes. In "between
  // tokens" the two-byte é takes one column, which puts the refused character at column 9; a tab
  // and a broken byte also take one column each.
  Position position;
};

TEST(TomlScreenTest, RefusesBeforeParsing) {
  // A dotted name is refused at the dot that opens level 129. In a header, segment 128 stands at
  // column 256 and its dot at 257; a second bracket moves that to 258, and no bracket to 256.
  // Below a header of 100 segments the 28th dot is already too many, at column 56. A key in an
  // inline table counts at its equals sign: the 128th "{b = " starts at column 640 and is refused
  // at 643.
  const Refused cases[] = {
      {"header of 20000 segments", "[" + repeat("a.", 20000) + "a]\n", kDeep, {1, 257}},
      {"array of tables header", "[[" + repeat("a.", 20000) + "a]]\n", kDeep, {1, 258}},
      {"dotted key of 30000 segments", repeat("a.", 30000) + "a = 1\n", kDeep, {1, 256}},
      {"dotted key below a header",
       "[" + repeat("t.", 99) + "t]\n" + repeat("k.", 28) + "k = 1\n",
       kDeep,
       {2, 56}},
      {"dotted key in an inline table", "a = { " + repeat("b.", 200) + "b = 1 }\n", kDeep, {1, 260}},
      {"nested arrays", "a = " + repeat("[", 200), kDeep, {1, 132}},
      {"nested inline tables", "a = " + repeat("{b = ", 200), kDeep, {1, 643}},
      {"arrays of inline tables", "a = " + repeat("[{b = ", 200), kDeep, {1, 387}},
      {"U+028A alone", "\xca\x8a", kOutside, {1, 1}},
      {"U+0385 alone", "\xce\x85", kOutside, {1, 1}},
      {"U+FEFA alone", "\xef\xbb\xba", kOutside, {1, 1}},
      {"U+FE7F alone", "\xef\xb9\xbf", kOutside, {1, 1}},
      {"after a value", "a = 1\nb = true\xca\x8a\n", kOutside, {2, 9}},
      {"between tokens", "a = \"\xc3\xa9\" \xce\x85\n", kOutside, {1, 9}},
      {"in a bare key", "key\xc3\xa9 = 1\n", kOutside, {1, 4}},
      {"in a table header", "[t\xc3\xa9]\n", kOutside, {1, 3}},
      {"after a string", "a = \"x\"\xca\x8a\n", kOutside, {1, 8}},
      // toml++ reads a number or date on to the next space, quotes included.
      {"quoted after a number", "-\t=4\"{\xca\xbc", kOutside, {1, 7}},
      {"quoted after a date and a space", "a = 1979-05-27 \"\xca\x8a\"\n", kOutside, {1, 17}},
      {"after a date, a space, a digit and a comment sign",
       "a = [0084-04-{\" 0#\"\xc3\xa9\n",
       kOutside,
       {1, 20}},
      {"broken UTF-8", "a = 1 \xff\n", kOutside, {1, 7}},
      {"next line after a line-ending backslash", "a = \"\"\"\\\n\xca\x8a\"\"\"\n", kBackslash, {2, 1}},
      {"lines later after a line-ending backslash",
       "a = \"\"\"x\\\n\n  \xc3\xa9\"\"\"\n",
       kBackslash,
       {3, 3}},
      {"spaces after a backslash", "a = \"\"\"\\  \xca\x8a\"\"\"\n", kBackslash, {1, 11}},
      {"right after a backslash", "a = \"\"\"\xc3\xa9\\\xef\xbb\xba\"\"\"\n", kBackslash, {1, 10}},
  };
  for (const Refused& c : cases) {
    auto document = parse_toml(c.text);
    // Stops the test here, because the lines below read the error, which exists only when parsing
    // failed.
    ASSERT_FALSE(document.has_value()) << c.name;
    const Error& error = document.error();
    EXPECT_EQ(error.message, c.message) << c.name;
    EXPECT_EQ(error.position, std::optional<Position>(c.position)) << c.name;
    EXPECT_EQ(error.kind, ErrorKind::syntax) << c.name;
    EXPECT_EQ(error.to_string(), c.message + " at line " + std::to_string(c.position.line) + " column " +
                                     std::to_string(c.position.column))
        << c.name;
  }
}

struct Accepted {
  const char* name;
  std::string text;
};

TEST(TomlScreenTest, PassesWhatTomlAllows) {
  // The limit cases reach level 128 exactly: 100 header segments and 28 key segments pass, while
  // one more key segment is refused above. Each header starts the count again, so two headers of
  // 128 segments may follow each other. Dots inside numbers, dates and quotes open no level. In a
  // pair of backslashes the first uses up the second, so a non-ASCII character after the pair is
  // plain text.
  const Accepted cases[] = {
      {"dotted key at the limit", repeat("a.", 127) + "a = 1\n"},
      {"header and key at the limit", "[" + repeat("t.", 99) + "t]\n" + repeat("k.", 27) + "k = 1\n"},
      {"nested arrays at the limit", "a = " + repeat("[", 127) + repeat("]", 127) + "\n"},
      {"later headers start over", "[" + repeat("t.", 100) + "t]\n[u]\n" + repeat("k.", 100) + "k = 1\n"},
      {"deep headers one after another", "[" + repeat("t.", 127) + "t]\n[" + repeat("u.", 127) + "u]\n"},
      {"dots in values", "a = 1.5\nb = 1979-05-27T07:32:00.5\nc = \"" + repeat(".", 500) + "\"\n"},
      {"dots in quoted keys", "\"" + repeat("a.", 500) + "\" = 1\n['" + repeat("b.", 500) + "']\n"},
      {"non-ASCII in strings",
       "a = \"\xc3\xa9\xca\x8a\"\nb = 'x\xce\x85'\nc = '''\xef\xbb\xba'''\nd = \"\"\"\xef\xb9\xbf\"\"\"\n"},
      {"non-ASCII in quoted keys", "\"\xc3\xa9\" = 1\n'\xca\x8a' = 2\n[\"\xce\x85\"]\n"},
      {"non-ASCII in comments", "# \xca\x8a\na = 1 # \xce\x85\n"},
      {"escaped quote before non-ASCII", "a = \"\\\"\xca\x8a\"\nb = \"\"\"\\\\\xca\x8a\"\"\"\n"},
      {"line-ending backslash before ASCII", "a = \"\"\"x\\\n   y\xca\x8a\"\"\"\n"},
      {"values of every kind",
       "a = 1979-05-27 07:32:00\nb = [1, \"\xca\x8a\", {c = '\xca\x8a'}]\nc = {d = \"\xca\x8a\"}\n"},
      {"byte order mark",
       "\xef\xbb\xbf"
       "a = 1\n"},
      {"multi-line string ending in quotes", "a = \"\"\"x\"\"\"\"\"\nb = '''y'''''\n"},
  };
  for (const Accepted& c : cases) {
    auto document = parse_toml(c.text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // document that parsed. Nothing later needs the document, so the remaining cases still run.
    EXPECT_TRUE(document.has_value()) << c.name << ": " << document.error().to_string();
  }
}

}  // namespace
}  // namespace quorval::records
