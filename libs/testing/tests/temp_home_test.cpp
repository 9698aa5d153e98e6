#include "quorval/testing/temp_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"

namespace quorval::testing {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(TempHome, PointsHomeInsideAndRestoresEverything) {
  const std::string old_home = env_or_empty("HOME");
  ::setenv("QUORVAL_BRAND_SHORT_NAME", "acme", 1);
  std::filesystem::path root;
  {
    TempHome temp;
    root = temp.home();
    EXPECT_EQ(env_or_empty("HOME"), temp.home().string());
    EXPECT_EQ(env_or_empty("KESHD_HOME"), temp.keshd_home().string());
    EXPECT_EQ(std::getenv("QUORVAL_BRAND_SHORT_NAME"), nullptr);
    EXPECT_TRUE(std::filesystem::is_directory(temp.home()));
    // A child process sees the same home.
    auto result = run({"sh", "-c", "echo $HOME"});
    EXPECT_EQ(result.out, temp.home().string() + "\n");
    // A folder the test made unreadable is still cleaned up.
    std::filesystem::create_directories(temp.home() / "locked/inner");
    write_text(temp.home() / "locked/inner/file", "x");
    std::filesystem::permissions(temp.home() / "locked", std::filesystem::perms::none);
  }
  EXPECT_EQ(env_or_empty("HOME"), old_home);
  EXPECT_EQ(env_or_empty("QUORVAL_BRAND_SHORT_NAME"), "acme");
  EXPECT_FALSE(std::filesystem::exists(root));
  ::unsetenv("QUORVAL_BRAND_SHORT_NAME");
}

TEST(TempHome, CanLeaveKeshdHomeUnset) {
  TempHome temp(TempHome::Options{.set_keshd_home = false});
  EXPECT_EQ(std::getenv("KESHD_HOME"), nullptr);
  temp.set_env("KESHD_HOME", "/elsewhere");
  EXPECT_EQ(env_or_empty("KESHD_HOME"), "/elsewhere");
}

}  // namespace
}  // namespace quorval::testing
