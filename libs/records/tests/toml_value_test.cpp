// The TOML value tree: exact types and positions on reading, the pretty
// layout on writing.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quorval/records/toml_value.hpp"

namespace quorval::records {
namespace {

TEST(TomlValueTest, EveryValueKeepsItsExactType) {
  auto document = parse_toml(R"t(
integer = 42
float = 42.0
text = "42"
flag = true
offset = 1979-05-27T07:32:00.5-07:00
utc = 1979-05-27T07:32:00Z
local = 1979-05-27T07:32:00
day = 1979-05-27
clock = 07:32:00.000001
)t");
  ASSERT_TRUE(document.has_value()) << document.error().to_string();
  EXPECT_EQ(*document->find("integer")->as_integer(), 42);
  EXPECT_EQ(*document->find("float")->as_float(), 42.0);
  EXPECT_EQ(*document->find("text")->as_string(), "42");
  EXPECT_TRUE(*document->find("flag")->as_bool());

  const TomlDateTime* offset = document->find("offset")->as_datetime();
  ASSERT_NE(offset, nullptr);
  // Minutes east of UTC, so -07:00 is -(7 * 60) = -420. The fraction .5 must come back without
  // padding zeros.
  EXPECT_EQ(offset->offset_minutes, -420);
  EXPECT_EQ(offset->to_string(), "1979-05-27T07:32:00.5-07:00");
  EXPECT_EQ(document->find("utc")->as_datetime()->to_string(), "1979-05-27T07:32:00Z");
  // A time without an offset stays distinct from one in UTC: this one has no offset at all, while
  // "utc" is written back with its Z.
  EXPECT_FALSE(document->find("local")->as_datetime()->offset_minutes.has_value());
  EXPECT_EQ(document->find("local")->as_datetime()->to_string(), "1979-05-27T07:32:00");
  EXPECT_FALSE(document->find("day")->as_datetime()->time.has_value());
  EXPECT_EQ(document->find("day")->as_datetime()->to_string(), "1979-05-27");
  EXPECT_FALSE(document->find("clock")->as_datetime()->date.has_value());
  EXPECT_EQ(document->find("clock")->as_datetime()->to_string(), "07:32:00.000001");

  // The position is that of the value, not of its key: "float = " fills columns 1 to 8, so 42.0
  // starts at column 9.
  EXPECT_EQ(document->find("float")->position, (Position{3, 9}));
}

TEST(TomlValueTest, ParsedTablesHoldTheirKeysInByteOrder) {
  // The source order is b, a, B, é, so neither keeping it nor ignoring case gives the expected
  // list. By bytes, B is 0x42, a 0x61, b 0x62, and é starts with 0xC3, which must compare as
  // unsigned to come last.
  auto document = parse_toml("b = 1\na = 2\nB = 3\n\"é\" = 4\n");
  ASSERT_TRUE(document.has_value());
  std::string keys;
  for (const auto& entry : document->entries())
    keys += entry.key + ",";
  EXPECT_EQ(keys, "B,a,b,é,");
}

// TOML forbids control characters in basic strings, DEL among them: each is
// written as an escape, and the text reads back unchanged.
TEST(TomlValueTest, ControlCharactersAndDelAreEscaped) {
  TomlTable document;
  // The literal is split because a hexadecimal escape takes as many digits as follow: joined,
  // \x01b would be the single character 0x1B.
  document.insert_or_assign("k", TomlValue(std::string("a\x01"
                                                       "b\x1f\x7f")));
  const std::string written = write_toml(document);
  EXPECT_EQ(written, "k = \"a\\u0001b\\u001F\\u007F\"\n");
  auto read = parse_toml(written);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, document);
}

TEST(TomlValueTest, PrettyLayout) {
  TomlTable leaf;
  leaf.insert_or_assign("c", TomlValue(std::int64_t{1}));
  TomlTable middle;
  middle.insert_or_assign("b", TomlValue(leaf));
  // A table that shares its array with an integer cannot become a [[mixed]] section, so it has to
  // be written as an inline table.
  TomlTable mixed_element;
  mixed_element.insert_or_assign("k", TomlValue("v"));

  TomlTable document;
  // Both tables go in first but are written last, since a plain key after a header would belong to
  // that header's table. This one holds nothing but a table, so it gets no header of its own; an
  // empty table needs one, or it would vanish from the text.
  document.insert_or_assign("tables_only", TomlValue(middle));
  document.insert_or_assign("empty", TomlValue(TomlTable{}));
  document.insert_or_assign("title", TomlValue("a \"quoted\" line\nand\ttab"));
  // One element stays on one line. Two or more at the top level go one to a line with a trailing
  // comma, while arrays inside an array stay on one line, as [1, 2] does.
  document.insert_or_assign("one", TomlValue(TomlArray{TomlValue(std::int64_t{1})}));
  document.insert_or_assign("none", TomlValue(TomlArray{}));
  document.insert_or_assign("mixed",
                            TomlValue(TomlArray{TomlValue(mixed_element), TomlValue(std::int64_t{2})}));
  document.insert_or_assign(
      "nested",
      TomlValue(TomlArray{TomlValue(TomlArray{TomlValue(std::int64_t{1}), TomlValue(std::int64_t{2})}),
                          TomlValue(TomlArray{})}));
  // 1.0 keeps its fraction because a bare 1 would read back as an integer; 1e30 needs none, as the
  // exponent already marks a float.
  document.insert_or_assign("floats", TomlValue(TomlArray{TomlValue(1.0), TomlValue(1e30),
                                                          TomlValue(-INFINITY), TomlValue(std::nan(""))}));
  document.insert_or_assign("key with space", TomlValue(true));

  EXPECT_EQ(write_toml(document), R"t(title = "a \"quoted\" line\nand\ttab"
one = [1]
none = []
mixed = [
    { k = "v" },
    2,
]
nested = [
    [1, 2],
    [],
]
floats = [
    1.0,
    1e30,
    -inf,
    nan,
]
"key with space" = true

[tables_only.b]
c = 1

[empty]
)t");

  auto back = parse_toml(write_toml(document));
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Entries are compared singly. "floats" is not among them: its NaN does not equal itself under
  // ordinary floating-point comparison.
  EXPECT_EQ(*back->find("title"), *document.find("title"));
  EXPECT_EQ(*back->find("mixed"), *document.find("mixed"));
  EXPECT_EQ(*back->find("tables_only"), *document.find("tables_only"));
}

TEST(TomlValueTest, ParsedDocumentsSurviveAWriteAndARead) {
  // Both ends of the 64-bit range are here; the smallest has no positive counterpart, so it cannot
  // be read as a positive number and then negated. The options table belongs to the last route,
  // "/b", and must return to that element.
  const char* text = R"t(
name = "x"
when = 2024-01-02T03:04:05+01:30
ratio = 0.25
big = 9223372036854775807
small = -9223372036854775808
list = [1, 2, 3]
[server.http]
port = 8080
[[server.routes]]
path = "/a"
[[server.routes]]
path = "/b"
[server.routes.options]
deep = { inner = [true, false] }
)t";
  auto first = parse_toml(text);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = parse_toml(write_toml(*first));
  ASSERT_TRUE(second.has_value()) << second.error().to_string() << "\n" << write_toml(*first);
  EXPECT_EQ(*first, *second);
  // Comparing the texts as well shows that a second write changes nothing in order or layout.
  EXPECT_EQ(write_toml(*first), write_toml(*second));
}

TEST(TomlValueTest, SortKeysOrdersEveryLevel) {
  TomlTable inner;
  inner.insert_or_assign("z", TomlValue(std::int64_t{1}));
  inner.insert_or_assign("a", TomlValue(std::int64_t{2}));
  TomlTable document;
  document.insert_or_assign("y", TomlValue(inner));
  document.insert_or_assign("b", TomlValue("x"));
  document.sort_keys();
  // "b" would precede [y] even unsorted, as plain keys come before tables. The inner pair, added
  // as z then a, shows that the sort reaches tables already stored.
  EXPECT_EQ(write_toml(document), "b = \"x\"\n\n[y]\na = 2\nz = 1\n");
}

}  // namespace
}  // namespace quorval::records
