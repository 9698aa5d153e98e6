/*
 * Checks that Layout turns one home path into the paths below it without creating anything on
 * disk. Given a path, it uses that path; from_env() takes the home from KESHD_HOME, or from a
 * default that depends on the brand name. Team ids are trimmed and checked on the way, and an
 * unusable one leads to teams/_unclaimed.
 */
#include "core/layout.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/testing/temp_home.hpp"

namespace keshd {
namespace {

namespace fs = std::filesystem;

TEST(Layout, NamesEveryFixedPlaceBelowTheHome) {
  quorval::testing::TempHome temp;
  // Nothing creates this directory, so its absence at the end shows that asking for paths has no
  // effect on the disk.
  const fs::path h = temp.home() / "somewhere";
  const Layout layout(h);
  struct Case {
    fs::path actual;
    fs::path expected;
  };
  // The last rows matter for safety of the tree: joined as they stand, "../outside" would lead
  // from teams/ to a sibling in the home, and ".." would make the home itself the team's
  // directory.
  const Case cases[] = {
      {layout.home(), h},
      {layout.daemon_toml(), h / "daemon.toml"},
      {layout.device_id_file(), h / "device-id"},
      {layout.device_mcp_file(), h / "mcp.json"},
      {layout.logs_dir(), h / "logs"},
      {layout.cache_dir(), h / "cache"},
      {layout.teams_dir(), h / "teams"},
      {layout.bin_dir(), h / "bin"},
      {layout.keshd_binary(), h / "bin/keshd"},
      {layout.run_dir(), h / "run"},
      {layout.lock_file(), h / "run/keshd.lock"},
      {layout.pid_file(), h / "run/keshd.pid"},
      {layout.http_port_file(), h / "run/keshd.http.port"},
      {layout.http_token_file(), h / "run/keshd.http.token"},
      {layout.runtime_context_socket(), h / "run/runtime-context.sock"},
      {layout.control_endpoint(), h / "run/keshd.sock"},
      {layout.team_dir("t1"), h / "teams/t1"},
      {layout.team_state_dir("t1"), h / "teams/t1/state"},
      {layout.team_workspace_dir("t1"), h / "teams/t1/workspace"},
      {layout.team_shared_dir("t1"), h / "teams/t1/shared"},
      {layout.team_apps_dir("t1"), h / "teams/t1/apps"},
      {layout.support_file("t1"), h / "teams/t1/state/support.toml"},
      {layout.app_workdir_overrides_file("t1"), h / "teams/t1/state/app-workdir-overrides.json"},
      {layout.team_dir("  t1 \t"), h / "teams/t1"},
      {layout.team_dir(""), h / "teams/_unclaimed"},
      {layout.team_dir("   "), h / "teams/_unclaimed"},
      // An id that is not one directory name never leaves teams/.
      {layout.team_dir("../outside"), h / "teams/_unclaimed"},
      {layout.team_state_dir(".."), h / "teams/_unclaimed/state"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.actual, c.expected);
  // Nothing above created anything, and KESHD_HOME played no part.
  EXPECT_FALSE(fs::exists(h));
  EXPECT_FALSE(fs::exists(temp.keshd_home()));
}

TEST(Layout, FromEnvTakesKeshdHomeTrimmedElseTheBrandDefault) {
  quorval::testing::TempHome temp;
  EXPECT_EQ(Layout::from_env().home(), temp.keshd_home());
  // Only the blanks around the value are dropped. Each from_env() call reads the environment
  // again, so the change shows at once.
  temp.set_env("KESHD_HOME", " \t" + (temp.home() / "other").string() + " \n");
  EXPECT_EQ(Layout::from_env().home(), temp.home() / "other");
  EXPECT_EQ(Layout::from_env().run_dir(), temp.home() / "other/run");

  // A value of blanks counts as unset; taken literally it would give a relative path of spaces.
  temp.set_env("KESHD_HOME", "   ");
  EXPECT_EQ(Layout::from_env().home(), temp.home() / ".keshd");
  temp.set_env("KESHD_HOME", std::nullopt);
  EXPECT_EQ(Layout::from_env().home(), temp.home() / ".keshd");
  // The brand is joined to the default name with a hyphen, giving ".keshd-acme". It shows here
  // because KESHD_HOME was unset just above.
  temp.set_env("QUORVAL_BRAND_SHORT_NAME", "acme");
  EXPECT_EQ(Layout::from_env().home(), temp.home() / ".keshd-acme");
}

TEST(Layout, IsAValueTheEnvironmentNoLongerChanges) {
  quorval::testing::TempHome temp;
  // The home is fixed when the Layout is built. One that looked up the variable on each call would
  // answer with "other" below, and paths taken at different times could disagree.
  const Layout layout = Layout::from_env();
  temp.set_env("KESHD_HOME", (temp.home() / "other").string());
  EXPECT_EQ(layout.home(), temp.keshd_home());
  EXPECT_EQ(layout.run_dir(), temp.keshd_home() / "run");
}

}  // namespace
}  // namespace keshd
