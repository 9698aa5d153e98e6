/*
 * Checks how a path is recognised as lying in the main session's worktree: one whole path
 * component must equal a directory name built from the brand. The cases cover the default brand
 * and one set through the environment.
 */
#include "http/app_ops/main_session_worktree.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorval/testing/temp_home.hpp"

namespace keshd::http::app_ops {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string path;
  bool expected;
};

TEST(MainSessionWorktree, AnyComponentNamedLikeTheWorktreeCounts) {
  quorval::testing::TempHome home;
  EXPECT_EQ(main_session_worktree_dir_name(), ".quorval-main");
  // A longer name such as `.quorval-main-old` or one without the dot must not match, so a prefix
  // or substring test would fail here.
  const std::vector<Case> cases = {
      {"/apps/shop/.quorval-main", true},
      {"/apps/shop/.quorval-main/src/app.ts", true},
      {".quorval-main", true},
      {"./.quorval-main/", true},
      {"../.quorval-main", true},
      {"/apps/shop/quorval-main", false},
      {"/apps/shop/.quorval-main-old", false},
      {"/apps/shop/.quorval", false},
      {"/", false},
      {".", false},
      {"..", false},
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_main_session_worktree(fs::path(c.path)), c.expected) << c.path;
}

TEST(MainSessionWorktree, TheBrandIsReadOnEveryCallAndTrimmed) {
  quorval::testing::TempHome home;
  // The blanks around the value are cut, so " acme " gives `.acme-main`, and the default name
  // stops matching while this is set.
  home.set_env("QUORVAL_BRAND_SHORT_NAME", " acme ");
  EXPECT_EQ(main_session_worktree_dir_name(), ".acme-main");
  EXPECT_TRUE(is_main_session_worktree("/apps/shop/.acme-main/src"));
  EXPECT_FALSE(is_main_session_worktree("/apps/shop/.quorval-main/src"));
  // An empty value counts as no brand, and the default name is back.
  home.set_env("QUORVAL_BRAND_SHORT_NAME", "");
  EXPECT_TRUE(is_main_session_worktree("/apps/shop/.quorval-main/src"));
}

}  // namespace
}  // namespace keshd::http::app_ops
