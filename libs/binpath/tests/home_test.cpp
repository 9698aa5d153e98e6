/*
 * Checks that home_dir follows HOME and still yields a non-empty path when HOME is set to an empty
 * string.
 */
#include "quorval/binpath/home.hpp"

#include <gtest/gtest.h>

#include "quorval/testing/temp_home.hpp"

namespace quorval::binpath {
namespace {

TEST(HomeDir, FollowsHomeAndFallsBackToPasswordDatabase) {
  testing::TempHome home;
  EXPECT_EQ(home_dir(), home.home());
  home.set_env("HOME", "");
  const auto fallback = home_dir();
  ASSERT_TRUE(fallback.has_value());
  EXPECT_NE(*fallback, std::filesystem::path());
}

}  // namespace
}  // namespace quorval::binpath
