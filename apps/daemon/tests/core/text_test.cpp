/*
 * Checks that first_chars cuts UTF-8 text after a number of characters, not bytes, and returns the
 * whole text when it is shorter. Two characters of the first accented case take three bytes: two
 * for the accented letter and one for the t.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace keshd::text {
namespace {

TEST(FirstChars, CountsCharactersAndNeverSplitsOne) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 9, "abc"},
      // Two bytes, three bytes and four bytes per character.
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xE4\xBD\xA0\xE5\xA5\xBD!", 1, "\xE4\xBD\xA0"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(first_chars(c.text, c.count), c.expected) << "count " << c.count << " of \"" << c.text << '"';
}

}  // namespace
}  // namespace keshd::text
