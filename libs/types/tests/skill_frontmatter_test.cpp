/*
 * Pins how front matter at the head of a skill text is read, edited and written back.
 * parse_frontmatter splits a text into fields, each a scalar or a list, and a body with LF line
 * ends; write_frontmatter takes an old text, applies updates in sequence, orders the keys and puts
 * the body after the new block. The round-trip tests feed the writer's output to the reader, so
 * quoting, indentation and list rules have to change on both sides together.
 */
#include "quorval/types/skill_frontmatter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorval::types::skill_frontmatter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

FrontmatterValue scalar(std::string text) {
  return Scalar{std::move(text)};
}
FrontmatterValue list(std::vector<std::string> items) {
  return List{std::move(items)};
}

TEST(IsFence, AcceptsTrailingSpacesAndTabsOnly) {
  EXPECT_TRUE(is_fence("---"));
  EXPECT_TRUE(is_fence("--- \t "));
  EXPECT_FALSE(is_fence(" ---"));
  // Only blanks may follow the three dashes, so a fourth dash makes it an ordinary line.
  EXPECT_FALSE(is_fence("----"));
  EXPECT_FALSE(is_fence("--"));
  EXPECT_FALSE(is_fence("--- x"));
}

TEST(ParseFrontmatter, OpeningFenceWithTrailingBlanksOpensFrontMatter) {
  const auto parsed = parse_frontmatter("--- \t\nname: demo\n---\nbody\n");
  EXPECT_TRUE(parsed.has_frontmatter);
  EXPECT_EQ(parsed.fields.at("name"), scalar("demo"));
  EXPECT_EQ(parsed.body, "body\n");
}

TEST(ParseFrontmatter, TextsWithoutCompleteFrontMatterAreAllBody) {
  // Front matter needs both fences, the first at the very start of the text. Otherwise no field is
  // kept, even if a key line was readable, and the "---" line itself stays in the body.
  for (const std::string_view text : {" ---\nname: x\n---\nbody", "---\nname: x\nno closing fence\n", "---",
                                      "plain text\r\nwith CRLF\r\n", ""}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_frontmatter(text);
    EXPECT_FALSE(parsed.has_frontmatter);
    EXPECT_THAT(parsed.fields, IsEmpty());
    std::string normalized(text);
    // Each pass erases the one character at pos, the CR, and leaves the LF. Line ends are thus
    // expected to be normalized even where there is no front matter.
    for (std::size_t pos; (pos = normalized.find("\r\n")) != std::string::npos;)
      normalized.erase(pos, 1);
    EXPECT_EQ(parsed.body, normalized);
  }
}

TEST(ParseFrontmatter, CrlfParsesLikeLf) {
  const auto crlf = parse_frontmatter("---\r\nname: a\r\ntags:\r\n  - x\r\n---\r\nline one\r\nline two\r\n");
  const auto lf = parse_frontmatter("---\nname: a\ntags:\n  - x\n---\nline one\nline two\n");
  EXPECT_EQ(crlf.fields, lf.fields);
  EXPECT_EQ(crlf.body, lf.body);
  EXPECT_EQ(crlf.body, "line one\nline two\n");
}

TEST(ParseFrontmatter, BodyIsEmptyWhenNothingFollowsTheClosingFence) {
  EXPECT_EQ(parse_frontmatter("---\na: b\n---").body, "");
  EXPECT_EQ(parse_frontmatter("---\na: b\n---\n").body, "");
  // The body starts right after the line break of the closing fence, so a blank line there is kept
  // as a leading "\n".
  EXPECT_EQ(parse_frontmatter("---\na: b\n---\n\nx").body, "\nx");
}

TEST(ParseFrontmatter, KeyLines) {
  // A key starts in the first column with a letter or underscore and holds no space. Lines that
  // break this are skipped without ending the block. No blank is needed after the colon, and the
  // first colon splits the line, so the url keeps its own.
  const auto parsed = parse_frontmatter(
      "---\n"
      "tight:value\n"
      " indented: skipped\n"
      "two words: skipped\n"
      "1digit: skipped\n"
      "mixed-key_name: ok\n"
      "_under: ok\n"
      "no colon here\n"
      ": empty key\n"
      "# comment: skipped\n"
      "   # indented comment: skipped\n"
      "url: https://example.com/x\n"
      "---\n");
  // The fields come in byte order of their keys, not in the order of the text: '_' sorts before
  // the lower-case letters.
  EXPECT_THAT(parsed.fields, ElementsAre(std::pair{std::string("_under"), scalar("ok")},
                                         std::pair{std::string("mixed-key_name"), scalar("ok")},
                                         std::pair{std::string("tight"), scalar("value")},
                                         std::pair{std::string("url"), scalar("https://example.com/x")}));
}

TEST(ParseFrontmatter, BlockListAfterEmptyValue) {
  // Items may have different indentation or none. The blank line ends the list, so the next dash
  // line belongs to no key and is skipped. "empty:" has no item after it and therefore gives an
  // empty scalar, not an empty list.
  const auto parsed = parse_frontmatter(
      "---\n"
      "tags:\n"
      "    - first item\n"
      "- 'second'\n"
      "\n"
      "- not an item of tags\n"
      "empty:\n"
      "next: value\n"
      "---\n");
  EXPECT_EQ(parsed.fields.at("tags"), list({"first item", "second"}));
  EXPECT_EQ(parsed.fields.at("empty"), scalar(""));
  EXPECT_EQ(parsed.fields.at("next"), scalar("value"));
  EXPECT_EQ(parsed.fields.size(), 3u);
}

TEST(ParseFrontmatter, ListStopsAtTheClosingFence) {
  // The closing fence also begins with a dash, but it must end the list and not become an item.
  const auto parsed = parse_frontmatter("---\ntags:\n- a\n---\n- b\n");
  EXPECT_EQ(parsed.fields.at("tags"), list({"a"}));
  EXPECT_EQ(parsed.body, "- b\n");
}

TEST(ParseFrontmatter, InlineLists) {
  // A trailing comma adds an empty last item, while brackets holding nothing but blanks give no
  // items. Splitting on commas comes before unquoting, so "a,b" in quotes falls into two items,
  // each keeping its unmatched quote.
  const auto parsed = parse_frontmatter(
      "---\n"
      "a: [x, \"y\", 'z']\n"
      "trailing: [x, y,]\n"
      "empty: []\n"
      "spaces: [   ]\n"
      "quoted_comma: [\"a,b\"]\n"
      "---\n");
  EXPECT_EQ(parsed.fields.at("a"), list({"x", "y", "z"}));
  EXPECT_EQ(parsed.fields.at("trailing"), list({"x", "y", ""}));
  EXPECT_EQ(parsed.fields.at("empty"), list({}));
  EXPECT_EQ(parsed.fields.at("spaces"), list({}));
  EXPECT_EQ(parsed.fields.at("quoted_comma"), list({"\"a", "b\""}));
}

TEST(ParseFrontmatter, BlockScalars) {
  // The inner blank line tells the styles apart: "|" keeps it as an empty line, while ">" joins
  // with single spaces and lets it vanish. The final blank line is dropped in both.
  const std::string block_lines =
      "  first line\n"
      "  second line\n"
      "\n"
      "  third line\n"
      "\n";
  const auto literal = parse_frontmatter("---\nd: |\n" + block_lines + "after: x\n---\n");
  EXPECT_EQ(literal.fields.at("d"), scalar("first line\nsecond line\n\nthird line"));
  EXPECT_EQ(literal.fields.at("after"), scalar("x"));

  const auto folded = parse_frontmatter("---\nd: >\n" + block_lines + "---\n");
  EXPECT_EQ(folded.fields.at("d"), scalar("first line second line third line"));

  // The "-" changes nothing in the result, as trailing line breaks are dropped without it too.
  const auto strip = parse_frontmatter("---\nd: |-\n  a\n  b\n---\n");
  EXPECT_EQ(strip.fields.at("d"), scalar("a\nb"));
  const auto folded_strip = parse_frontmatter("---\nd: >-\n  a\n  b\n---\n");
  EXPECT_EQ(folded_strip.fields.at("d"), scalar("a b"));
}

TEST(ParseFrontmatter, BlockIndentationComesFromItsFirstLine) {
  // The first line sets the indentation to 4. "deeper" has 6 and keeps 2 spaces; "shallow" has
  // only 2, so it ends the block and is then skipped as an indented key line.
  const auto parsed = parse_frontmatter(
      "---\n"
      "d: |\n"
      "    deep\n"
      "      deeper\n"
      "  shallow: read as a key line and skipped\n"
      "k: v\n"
      "---\n");
  EXPECT_EQ(parsed.fields.at("d"), scalar("deep\n  deeper"));
  EXPECT_EQ(parsed.fields.at("k"), scalar("v"));
}

TEST(ParseFrontmatter, BlockWithUnindentedFirstLineIsEmpty) {
  // The block must not consume the unindented line, or the key k would be lost.
  const auto parsed = parse_frontmatter("---\nd: |\nk: v\n---\n");
  EXPECT_EQ(parsed.fields.at("d"), scalar(""));
  EXPECT_EQ(parsed.fields.at("k"), scalar("v"));
}

TEST(ParseFrontmatter, RepeatedKeyKeepsTheLastValue) {
  const auto parsed = parse_frontmatter("---\nk: one\nk: two\n---\n");
  EXPECT_EQ(parsed.fields.at("k"), scalar("two"));
}

TEST(Unquote, Cases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"("a \" b \\ c \n d")", R"(a " b \ c \n d)"},
      {R"("ends with \")", R"(ends with \)"},
      {"'it''s'", "it''s"},
      {"  plain  ", "plain"},
      {"\"", "\""},
      {"'", "'"},
      {"\"\"", ""},
      {"\"unbalanced'", "\"unbalanced'"},
      {"\xE3\x80\x80wide space\xC2\xA0", "wide space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unquote(c.in), c.out);
  }
}

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\t\n x \r\x0B\x0C"), "x");
  // White space here spans several bytes per character, so trimming must remove whole UTF-8
  // sequences from either end.
  EXPECT_EQ(trim_white_space("\xE2\x80\x83x\xE2\x80\xA8\xE1\x9A\x80"), "x");
  // U+200B is not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_white_space("  "), "");
}

TEST(SerializeScalar, QuotesWhatWouldReadBackDifferently) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A colon forces quotes only before a blank or at the end, so "a:b" stays bare. Text with a line
  // break becomes a "|" block indented by two spaces, and its empty lines get no indentation.
  const Case cases[] = {
      {"word", "word"},
      {"42", "42"},
      {"", ""},
      {"key: value", R"("key: value")"},
      {"ends:", R"("ends:")"},
      {"a:b", "a:b"},
      {"[x]", R"("[x]")"},
      {"@home", R"("@home")"},
      {"*star", R"("*star")"},
      {"\"q\" \\ x", R"("\"q\" \\ x")"},
      {" lead", R"(" lead")"},
      {"trail ", R"("trail ")"},
      {"#hash", "#hash"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\nb", "|\n  a\n  b"},
      {"a\n\nb", "|\n  a\n\n  b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(serialize_scalar(c.in), c.out);
  }
}

// Every value the writer produces reads back as the value it was given.
TEST(WriteFrontmatter, ValuesRoundTrip) {
  const std::vector<std::string> values = {
      "word",        "two words",
      "key: value",  "ends:",
      "[x]",         "{y}",
      ">gt",         "|pipe",
      "*a",          "&b",
      "!c",          "%d",
      "@e",          "`f`",
      "'g'",         "\"h\"",
      " lead",       "trail ",
      "\ttab",       "#not comment",
      "- dash",      "a\\b",
      "\\\"",        "x\ny",
      "x\n  y\n\nz", "\xE4\xB8\xAD\xE6\x96\x87",
      "http://a/b",  "a, b",
      "|",           ">-",
      "---",         "",
      "\"",          "'",
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    // The "z" after the value shows whether a badly written item spills into the next one.
    const std::string text = write_frontmatter("", {{"k", scalar(value)}, {"l", list({value, "z"})}}, {});
    const auto parsed = parse_frontmatter(text);
    EXPECT_EQ(parsed.fields.at("k"), scalar(value));
    // List items cannot hold line breaks, so values that have one are compared only as scalars.
    if (value.find('\n') == std::string::npos) {
      EXPECT_EQ(parsed.fields.at("l"), list({value, "z"}));
    }
  }
}

TEST(WriteFrontmatter, ValuesTheReaderCannotCarryGetADefinedForm) {
  // A final line break is dropped; a first line's leading white space is
  // dropped so that the lines after it keep their place in the block.
  EXPECT_EQ(parse_frontmatter(write_frontmatter("", {{"k", scalar("a\nb\n")}}, {})).fields.at("k"),
            scalar("a\nb"));
  // If its four spaces were kept, the first line would stand at 6 in the block and set that as the
  // indentation; "b" at 2 would then end the block.
  EXPECT_EQ(parse_frontmatter(write_frontmatter("", {{"k", scalar("    a\nb\n  c")}}, {})).fields.at("k"),
            scalar("a\nb\n  c"));
  EXPECT_EQ(parse_frontmatter(write_frontmatter("", {{"k", scalar("only\n")}}, {})).fields.at("k"),
            scalar("only"));
  // List items stay on their dash line: line breaks fold, empty items are quoted.
  const auto parsed =
      parse_frontmatter(write_frontmatter("", {{"l", list({"a", "", "two\n lines", "z"})}}, {}));
  // The line break and the space after it fold into a single space.
  EXPECT_EQ(parsed.fields.at("l"), list({"a", "", "two lines", "z"}));
}

TEST(WriteFrontmatter, TextWithoutFrontMatterGetsTheBlockInFront) {
  EXPECT_EQ(write_frontmatter("# Title\r\nText\r\n", {{"name", scalar("x")}}, {}),
            "---\nname: x\n---\n# Title\nText\n");
}

TEST(WriteFrontmatter, OrdersPreferredKeysFirstThenByteWise) {
  const std::string old = "---\nlicense: MIT\nversion: 1\nname: demo\nZeta: z\n---\nbody\n";
  const std::vector<std::string> order = {"name",     "description", "owner",
                                          "category", "when_to_use", "when_not_to_use",
                                          "requires", "version",     "source"};
  // Keys in the order list that the text lacks add nothing. The rest sort by byte, which puts
  // "Zeta" before "license" because capitals come first.
  EXPECT_EQ(write_frontmatter(old, {{"version", scalar("2")}}, order),
            "---\nname: demo\nversion: 2\nZeta: z\nlicense: MIT\n---\nbody\n");
}

TEST(WriteFrontmatter, AppliesUpdatesAndRemovalsInOrder) {
  const std::string old = "---\na: 1\nb: 2\n---\n";
  // Removing a missing key does nothing. Later updates override earlier ones, so c ends as "3" and
  // not as an empty list, and b changes from scalar to list.
  const auto text = write_frontmatter(old,
                                      {{"a", std::nullopt},
                                       {"missing", std::nullopt},
                                       {"c", list({})},
                                       {"b", list({"x"})},
                                       {"c", scalar("3")}},
                                      {});
  EXPECT_EQ(text, "---\nb:\n  - x\nc: 3\n---\n");
}

TEST(WriteFrontmatter, WritesEmptyListsAndEmptyScalars) {
  // The empty list needs its brackets, since a key with nothing after it reads back as an empty
  // scalar.
  EXPECT_EQ(write_frontmatter("", {{"a", list({})}, {"b", scalar("")}}, {}), "---\na: []\nb: \n---\n");
}

TEST(WriteFrontmatter, BlankLineAfterClosingFence) {
  // One blank line right after the fence is absorbed by the rewrite; two keep one.
  EXPECT_EQ(write_frontmatter("---\na: 1\n---\n\nbody", {}, {}), "---\na: 1\n---\nbody");
  EXPECT_EQ(write_frontmatter("---\na: 1\n---\n\n\nbody", {}, {}), "---\na: 1\n---\n\nbody");
  // A closing fence without a line break gets one when rewritten.
  EXPECT_EQ(write_frontmatter("---\na: 1\n---", {}, {}), "---\na: 1\n---\n");
}

TEST(WriteFrontmatter, RewriteUsesLfOnly) {
  const auto text = write_frontmatter("---\r\nname: a\r\n---\r\nx\r\ny\r\n", {{"v", scalar("1")}}, {});
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text, "---\nname: a\nv: 1\n---\nx\ny\n");
}

TEST(ParsedFrontmatterAccessors, StringPresentStringPresentList) {
  const auto parsed = parse_frontmatter(
      "---\n"
      "name:  demo  \n"
      "blank: \"  \"\n"
      "tags: [a, b]\n"
      "csv:  x, , y ,\n"
      "---\n");
  // string() gives trimmed text for a scalar that is not blank; a blank value, a list and a
  // missing key all give nullopt.
  EXPECT_EQ(parsed.string("name"), "demo");
  EXPECT_EQ(parsed.string("blank"), std::nullopt);
  EXPECT_EQ(parsed.string("tags"), std::nullopt);
  EXPECT_EQ(parsed.string("absent"), std::nullopt);

  // The present_ accessors return nullopt only for the missing key, so a caller can tell a blank
  // value from no value. A list read as a string is joined with ", ".
  EXPECT_EQ(parsed.present_string("blank"), "");
  EXPECT_EQ(parsed.present_string("tags"), "a, b");
  EXPECT_EQ(parsed.present_string("absent"), std::nullopt);

  EXPECT_EQ(parsed.present_list("tags"), (std::vector<std::string>{"a", "b"}));
  // A scalar read as a list is split on commas, its parts trimmed and the empty ones dropped: "x,
  // , y ," gives two items.
  EXPECT_EQ(parsed.present_list("csv"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parsed.present_list("blank"), std::vector<std::string>{});
  EXPECT_EQ(parsed.present_list("absent"), std::nullopt);
}

}  // namespace
}  // namespace quorval::types::skill_frontmatter
