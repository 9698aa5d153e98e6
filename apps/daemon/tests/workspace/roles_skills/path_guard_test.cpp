// The lexical path rules: normalisation, containment, confinement to the
// workspace or the home, and single safe folder names.

#include "workspace/roles_skills/path_guard.hpp"

#include <gtest/gtest.h>

#include <string>

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;

// Pins the path rules that work on text alone; the paths are made up and nothing is created on
// disk. Containment compares normalised paths, and confine_path joins a relative text to the
// workspace before asking whether the result lies in the workspace or the home. Refusals by
// confine_path and ensure_safe_segment are InvalidInput errors.
TEST(PathGuard, NormalizeLexical) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A ".." with nothing left to remove is dropped, for relative paths too: in "a/../../b" the
  // first one cancels a, the second vanishes, and b remains. A normalised relative path therefore
  // no longer shows that it climbed.
  const Case cases[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/../a", "/a"}, {"/a/../..", "/"}, {"../a", "a"},
      {"a/../../b", "b"},       {"a/..", ""},          {"./x/.", "x"},  {"/", "/"},        {"a/b/..", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Compared as text, because fs::path equality ignores doubled slashes.
    EXPECT_EQ(normalize_lexical(c.in).native(), c.out);
  }
}

TEST(PathGuard, IsWithinComparesWholeComponents) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/c/d"));
  EXPECT_TRUE(is_within("/a/b/", "/a/./b/c"));
  EXPECT_TRUE(is_within("/a/b", "/a/b/x/../c"));
  // A plain string prefix test would accept this one: "/a/bc" begins with "/a/b".
  EXPECT_FALSE(is_within("/a/b", "/a/bc"));
  EXPECT_FALSE(is_within("/a/b", "/a"));
  EXPECT_FALSE(is_within("/a/b", "/a/b/../c"));
  EXPECT_FALSE(is_within("/a", "a/b"));
}

TEST(PathGuard, ConfinePathAcceptsWorkspaceAndHomeOnly) {
  const fs::path ws = "/srv/ws";
  const fs::path home = "/home/u";
  struct Case {
    const char* text;
    const char* result;  // empty: refused
  };
  // "~" is not expanded here but taken as a folder name in the workspace. "/srv/ws/../wsx" and
  // "/home/user2" share a text prefix with an allowed root yet lie beside it.
  const Case cases[] = {
      {"skills", "/srv/ws/skills"},
      {"./a/../b", "/srv/ws/b"},
      {"/home/u/.agents/skills", "/home/u/.agents/skills"},
      {"/srv/ws", "/srv/ws"},
      {"~/x", "/srv/ws/~/x"},
      {"../other", ""},
      {"a/../../../etc", ""},
      {"/srv/ws/../wsx", ""},
      {"/etc/passwd", ""},
      {"/home/user2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto confined = confine_path(c.text, ws, home);
    if (std::string(c.result).empty()) {
      ASSERT_FALSE(confined.has_value());
      EXPECT_EQ(confined.error().kind(), WorkspaceControlError::Kind::InvalidInput);
    } else {
      ASSERT_TRUE(confined.has_value());
      EXPECT_EQ(confined->native(), c.result);
    }
  }
  // The message shows the path after joining and normalising: /srv/ws/../../etc is reported as
  // /etc.
  EXPECT_EQ(confine_path("../../etc", ws, home).error().display(),
            "invalid input: path escapes workspace and home: /etc");
}

TEST(PathGuard, SafeSegments) {
  // The NUL case needs its explicit length of 3, or the view would end after "a" and be a valid
  // name.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("a\\b"), std::string_view("a\0b", 3)}) {
    SCOPED_TRACE(std::string(bad));
    auto checked = ensure_safe_segment(bad);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), WorkspaceControlError::Kind::InvalidInput);
  }
  // The name is quoted and escaped in the message, so its own quote mark appears as \".
  EXPECT_EQ(ensure_safe_segment("a/\"b").error().text(), R"(unsafe path segment "a/\"b")");
  EXPECT_TRUE(ensure_safe_segment(".hidden").has_value());
  EXPECT_TRUE(ensure_safe_segment("...").has_value());
  EXPECT_TRUE(ensure_safe_segment("my skill").has_value());

  // A plain folder name must also not begin with a dot, which ensure_safe_segment allows, as
  // ".hidden" shows; a dot further in is fine.
  EXPECT_EQ(ensure_plain_folder_name(".git").error().text(), R"(unsafe path segment ".git")");
  EXPECT_FALSE(ensure_plain_folder_name("..").has_value());
  EXPECT_TRUE(ensure_plain_folder_name("a.b").has_value());
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
