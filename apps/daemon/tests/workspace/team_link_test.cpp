// Which workspaces are app workspaces, and the containment test under it.

#include "workspace/team_link.hpp"

#include <gtest/gtest.h>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::team_link {
namespace {

namespace fs = std::filesystem;

TEST(PathIsUnder, ComparesWholeComponents) {
  struct Case {
    std::string path;
    std::string root;
    bool under;
  };
  // Paths that do not exist are compared as written.
  const std::vector<Case> cases = {
      {"/nowhere/x/apps", "/nowhere/x/apps", true},
      {"/nowhere/x/apps/a", "/nowhere/x/apps", true},
      {"/nowhere/x/apps/", "/nowhere/x/apps", true},
      {"/nowhere/x/apps-old", "/nowhere/x/apps", false},
      {"/nowhere/a/bc", "/nowhere/a/b", false},
      {"  /nowhere/x/apps/a  ", "/nowhere/x/apps", true},
      {"   ", "/", false},
      {"/nowhere/x", "/nowhere/x/apps", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_is_under(c.path, c.root), c.under) << c.path << " under " << c.root;
  }
}

class AppWorkspace : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
};

TEST_F(AppWorkspace, AnyTeamsAppsFolderCountsAndNothingElse) {
  const fs::path app = layout_.team_apps_dir("other") / "my-app";
  const fs::path active_app = layout_.team_apps_dir("_unclaimed") / "a";
  const fs::path plain = home_.home() / "repo";
  const fs::path near_miss = layout_.team_dir("other") / "apps-old" / "x";
  for (const fs::path& dir : {app, active_app, plain, near_miss})
    fs::create_directories(dir);

  EXPECT_TRUE(is_app_workspace(layout_, app.string()));
  EXPECT_TRUE(is_app_workspace(layout_, active_app.string()));
  EXPECT_TRUE(is_app_workspace(layout_, (layout_.team_apps_dir("other") / "not-yet").string()));
  EXPECT_FALSE(is_app_workspace(layout_, plain.string()));
  EXPECT_FALSE(is_app_workspace(layout_, near_miss.string()));
  EXPECT_FALSE(is_app_workspace(layout_, "   "));
}

TEST_F(AppWorkspace, ALinkThatResolvesIntoAnAppsFolderCounts) {
  const fs::path app = layout_.team_apps_dir("t1") / "real";
  fs::create_directories(app);
  const fs::path link = home_.home() / "shortcut";
  fs::create_directory_symlink(app, link);
  EXPECT_TRUE(is_app_workspace(layout_, link.string()));
}

}  // namespace
}  // namespace keshd::workspace::team_link
