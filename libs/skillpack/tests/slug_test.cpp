/*
 * Pins down which skill slugs may be published, which may be installed and which refusal text goes
 * with the rest. One table drives both predicates and validate_skill_slug, so their answers are
 * checked against each other row by row. Smaller tests then cover the Windows device names and the
 * NFC step, which has to run before a check if decomposed input is to pass.
 */
#include "quorval/skillpack/slug.hpp"

#include <gtest/gtest.h>

namespace quorval::skillpack::slug {
namespace {

// In the table, each publishable slug is also installable; the reverse fails for "ab-" and "con".
struct SlugCase {
  std::string slug;
  bool publishable;
  bool installable;
  std::string_view refusal;  // validate_skill_slug's text when not installable
};

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, four bytes

TEST(Slug, Table) {
  // Two limits apply to length. 64 letters pass and 65 fail, but 64 emoji fail too: 64 * 4 = 256
  // bytes, while 63 * 4 = 252 pass. "Con" and "Ab" both have a capital, yet "Con" gets the
  // reserved-name text, so that reason takes precedence. Some literals are split before "b"
  // because it is a hex digit and would otherwise be read as part of the \x escape.
  const SlugCase cases[] = {
      {"ab", true, true, {}},
      {"a", false, false, kInvalidSlugText},
      {"", false, false, kInvalidSlugText},
      {repeat("a", 64), true, true, {}},
      {repeat("a", 65), false, false, kInvalidSlugText},
      {"\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97", true, true, {}},  // three CJK characters
      {repeat(kEmoji, 63), true, true, {}},                      // 252 bytes
      {repeat(kEmoji, 64), false, false, kInvalidSlugText},      // 256 bytes
      {"-ab", false, false, kInvalidSlugText},
      {"ab-", false, true, {}},
      {"a--b", true, true, {}},
      {"9lives", true, true, {}},
      {"Ab", false, false, kInvalidSlugText},
      {"a b", false, false, kInvalidSlugText},
      {"a.b", false, false, kInvalidSlugText},
      {"a_b", false, false, kInvalidSlugText},
      {"a/b", false, false, kInvalidSlugText},
      {"con", false, true, {}},
      {"nul", false, true, {}},
      {"com1", false, true, {}},
      {"lpt9", false, true, {}},
      {"Con", false, false, kReservedOnWindowsText},
      {"con.txt", false, false, kReservedOnWindowsText},
      {"COM3.x", false, false, kReservedOnWindowsText},
      {"com0", true, true, {}},
      {"lpt10", true, true, {}},
      {"console", true, true, {}},
      {"\xC3\xA9t\xC3\xA9", true, true, {}},                   // precomposed e-acute
      {"e\xCC\x81t\xC3\xA9", false, false, kInvalidSlugText},  // e + combining acute
      {"a\xE2\x80\x8B"
       "b",
       false, false, kInvalidSlugText},  // U+200B
      {"a\xC2\xA0"
       "b",
       false, false, kInvalidSlugText},  // U+00A0
      {"\xEF\xBB\xBF"
       "ab",
       false, false, kInvalidSlugText},  // U+FEFF
      {"a\xE2\x80\xAE"
       "b",
       false, false, kInvalidSlugText},  // U+202E
      {"a\xE3\x80\x80"
       "b",
       false, false, kInvalidSlugText},  // U+3000
      {"a\xC2\x85"
       "b",
       false, false, kInvalidSlugText},  // U+0085
      {"ab\x7F", false, false, kInvalidSlugText},
      {"ab\xFF", false, false, kInvalidSlugText},      // not UTF-8
      {"\xD0\xBF\xD1\x80\xD0\xB8-1", true, true, {}},  // Cyrillic with a hyphen and digit
  };
  for (const SlugCase& c : cases) {
    SCOPED_TRACE(c.slug);
    EXPECT_EQ(skill_slug_is_publishable(c.slug), c.publishable);
    EXPECT_EQ(skill_slug_is_installable(c.slug), c.installable);
    const auto validated = validate_skill_slug(c.slug);
    if (c.installable) {
      EXPECT_TRUE(validated.has_value());
    } else {
      // Must be fatal, since error() may not be read from a result that holds a value.
      ASSERT_FALSE(validated.has_value());
      EXPECT_EQ(validated.error(), c.refusal);
    }
  }
}

TEST(Slug, WindowsReservedNamesLookOnlyBeforeTheFirstDot) {
  EXPECT_TRUE(is_windows_reserved("aux"));
  // Only "PrN" is compared, without regard to case; in "x.con" below that part is "x".
  EXPECT_TRUE(is_windows_reserved("PrN.tar.gz"));
  EXPECT_FALSE(is_windows_reserved("auxiliary"));
  EXPECT_FALSE(is_windows_reserved("x.con"));
  EXPECT_FALSE(is_windows_reserved("com\xC2\xB9"));  // superscript one is not a digit here
}

TEST(Slug, NfcComposes) {
  EXPECT_EQ(skill_slug_nfc("e\xCC\x81t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(skill_slug_nfc("plain"), "plain");
  // The table refuses this same text in its decomposed form.
  EXPECT_TRUE(skill_slug_is_publishable(skill_slug_nfc("e\xCC\x81t\xC3\xA9")));
}

}  // namespace
}  // namespace quorval::skillpack::slug
