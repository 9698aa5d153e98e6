/*
 * Pins down the paths that the free functions in layout build from the home folder and a team id.
 * The home is looked up anew on each call, and the active team is read from daemon.toml below it.
 * Asking for a path creates nothing. Ids are trimmed, and one that is no single directory name is
 * sent to "_unclaimed" by the path functions but refused by team_directory_name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/layout.hpp"
#include "fakes/layout_files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using config_tests::write_file;

TEST(LayoutPaths, NameEveryFixedPlaceBelowTheHome) {
  quorval::testing::TempHome temp;
  const fs::path h = temp.keshd_home();
  struct Case {
    fs::path actual;
    fs::path expected;
  };
  // Unlike its neighbours, team_state_dir_in takes the home as an argument, so its result lies
  // under /elsewhere and not under h.
  const Case cases[] = {
      {layout::run_dir(), h / "run"},
      {layout::logs_dir(), h / "logs"},
      {layout::cache_dir(), h / "cache"},
      {layout::teams_dir(), h / "teams"},
      {layout::device_mcp_file(), h / "mcp.json"},
      {layout::control_endpoint(), h / "run/keshd.sock"},
      {layout::team_dir("t1"), h / "teams/t1"},
      {layout::team_state_dir("t1"), h / "teams/t1/state"},
      {layout::team_state_dir_in("/elsewhere", "t1"), "/elsewhere/teams/t1/state"},
      {layout::team_workspace_dir("t1"), h / "teams/t1/workspace"},
      {layout::team_shared_dir("t1"), h / "teams/t1/shared"},
      {layout::team_apps_dir("t1"), h / "teams/t1/apps"},
      {layout::support_file("t1"), h / "teams/t1/state/support.toml"},
      {layout::app_workdir_overrides_file("t1"), h / "teams/t1/state/app-workdir-overrides.json"},
      {layout::team_dir("  t1 \t"), h / "teams/t1"},
      {layout::team_dir(""), h / "teams/_unclaimed"},
      {layout::team_dir("   "), h / "teams/_unclaimed"},
      // An id that is not one directory name never leaves teams/.
      {layout::team_dir("../outside"), h / "teams/_unclaimed"},
      {layout::team_state_dir(".."), h / "teams/_unclaimed/state"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected);
  // Nothing above created anything.
  EXPECT_FALSE(fs::exists(h));
}

TEST(LayoutPaths, FollowTheHomeVariableOnEveryCall) {
  quorval::testing::TempHome temp;
  EXPECT_EQ(layout::run_dir(), temp.keshd_home() / "run");
  // The variable changes between two calls in one process; a path cached by the first call would
  // make the second check fail.
  temp.set_env("KESHD_HOME", (temp.home() / "other").string());
  EXPECT_EQ(layout::run_dir(), temp.home() / "other/run");
}

TEST(LayoutPaths, ActiveTeamComesFromDaemonToml) {
  quorval::testing::TempHome temp;
  // With no daemon.toml the unclaimed team is active, and its state folder follows from that.
  EXPECT_EQ(layout::active_team(), "_unclaimed");
  EXPECT_EQ(layout::active_state_dir(), temp.keshd_home() / "teams/_unclaimed/state");
  // The blanks around the id are trimmed before it becomes a folder name: " team-7 " gives
  // teams/team-7.
  write_file(temp.keshd_home() / "daemon.toml", "active_team = \" team-7 \"\n");
  EXPECT_EQ(layout::active_team(), "team-7");
  EXPECT_EQ(layout::active_state_dir(), temp.keshd_home() / "teams/team-7/state");
}

TEST(LayoutPaths, TeamDirectoryNameRefusesIdsThatAreNotOneComponent) {
  struct Case {
    std::string id;
    std::string expected;  // empty: refused
  };
  // An empty id falls back to "_unclaimed", while "." and ".." are errors. The explicit length of
  // 3 keeps the NUL inside the last id; without it the string would end after "a".
  const Case cases[] = {
      {"t1", "t1"},
      {"  t1  ", "t1"},
      {"", "_unclaimed"},
      {" \t ", "_unclaimed"},
      {"_unclaimed", "_unclaimed"},
      {"..", ""},
      {".", ""},
      {"../t1", ""},
      {"a/b", ""},
      {"a\\b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto name = layout::team_directory_name(c.id);
    if (c.expected.empty()) {
      ASSERT_FALSE(name);
      // The caller gets an error here, whereas team_dir quietly turns such an id into the
      // unclaimed folder.
      EXPECT_EQ(name.error(), std::errc::invalid_argument);
    } else {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, c.expected);
    }
  }
}

}  // namespace
}  // namespace keshd::config
