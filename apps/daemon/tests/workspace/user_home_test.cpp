/*
 * Checks that the home directory comes from the HOME variable with blanks trimmed, and otherwise
 * from the account database entry of the current user.
 */
#include "workspace/user_home.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace {
namespace {

TEST(UserHome, HomeVariableWinsTrimmed) {
  quorval::testing::TempHome home;
  home.set_env("HOME", " " + home.home().string() + "\n");
  EXPECT_EQ(user_home(), home.home());
}

TEST(UserHome, WithoutTheVariableTheAccountDatabaseAnswers) {
  quorval::testing::TempHome home;
  const struct passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // Two blanks trim to nothing, which must count the same as an unset variable.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    home.set_env("HOME", value);
    EXPECT_EQ(user_home(), std::filesystem::path(entry->pw_dir));
  }
}

}  // namespace
}  // namespace keshd::workspace
