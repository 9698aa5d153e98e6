#include "confine.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorval::skillpack {
namespace {

// A manifest path from disk is used below its skill folder only when it is
// relative and never steps up.
TEST(SafeRelativePath, RefusesParentStepsAbsolutePathsAndNul) {
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"SKILL.md", true},
      {"a/b/c.txt", true},
      {"a..b", true},
      {"..a/b", true},
      {"a/b..", true},
      {"..", false},
      {"../x", false},
      {"a/../b", false},
      {"a/..", false},
      {"a/b/../../..", false},
      {"/etc/passwd", false},
      {"", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_safe_relative(c.path), c.safe) << c.path;
  }
}

}  // namespace
}  // namespace quorval::skillpack
