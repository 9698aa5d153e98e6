#include "quorval/types/text.hpp"

#include <gtest/gtest.h>

namespace quorval::types::text {
namespace {

TEST(Text, TrimTakesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\u00A0team\u3000\n"), "team");
  EXPECT_EQ(trim("\u2003"), "");
  // A stray byte is not white space, so it stays.
  EXPECT_EQ(trim(" \xA0x"), "\xA0x");
  EXPECT_TRUE(is_blank(" \u2028 "));
}

TEST(Text, LossyUtf8ReplacesEachIllFormedPart) {
  EXPECT_EQ(lossy_utf8("ok\xFFok"), "ok\uFFFDok");
  // A truncated three-byte sequence is one replacement; a surrogate is three.
  EXPECT_EQ(lossy_utf8("\xE2\x82"), "\uFFFD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(lossy_utf8("h\u00E9"), "h\u00E9");
}

TEST(Text, SplitsOnRunsOfWhiteSpace) {
  EXPECT_EQ(split_white_space("  a\u00A0\u00A0b c "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

TEST(Text, DebugQuotedEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("a\"b\\c\n\t\x01\x7f é"), "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f} é\"");
  EXPECT_EQ(debug_quoted(""), "\"\"");
}

}  // namespace
}  // namespace quorval::types::text
