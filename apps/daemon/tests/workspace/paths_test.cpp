/*
 * Pins down which folders may serve as local workspaces. The path rules compare texts by
 * component; the linkable check uses a Layout of the daemon home to refuse blank paths, the root
 * and whatever lies in that home; the listable check adds that the row is not archived and its
 * folder exists. The tests that need a home build it in a TempHome, so links and folders are real
 * ones on disk.
 */
#include "workspace/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/testing/temp_home.hpp"
#include "workspace/path_rules.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using backend::records::WorkspaceRow;

TEST(PathRules, CompareComponentByComponent) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Doubled slashes, a trailing slash and an inner "." drop out, but ".." stays a component, so
  // "/a/../b" is not "/b". A leading "." counts as well, which keeps "./a" apart from "a".
  const Case cases[] = {
      {"/a/b", "/a/b", true}, {"/a//b", "/a/b", true}, {"/a/b/", "/a/b", true},  {"/a/./b", "/a/b", true},
      {"//", "/", true},      {"/a/b", "/a/c", false}, {"/a/../b", "/b", false}, {"a/b", "/a/b", false},
      {"./a", "a", false},    {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(keshd::workspace::path_rules::equal(c.a, c.b), c.equal);
  }
  // A prefix must end at a component border: "/a/bc" begins with the text "/a/b" but does not lie
  // under it.
  EXPECT_TRUE(keshd::workspace::path_rules::starts_with("/a/b/c", "/a/b"));
  EXPECT_TRUE(keshd::workspace::path_rules::starts_with("/a/b", "/a/b/"));
  EXPECT_FALSE(keshd::workspace::path_rules::starts_with("/a/bc", "/a/b"));
  EXPECT_FALSE(keshd::workspace::path_rules::starts_with("/a", "/a/b"));
  // The root counts as a component: "/a/b" is "/", "a" and "b", hence 3.
  EXPECT_EQ(keshd::workspace::path_rules::depth("/a/b"), 3u);
  EXPECT_EQ(keshd::workspace::path_rules::depth("/"), 1u);
  EXPECT_EQ(keshd::workspace::path_rules::file_name("/a/b/"), "b");
  EXPECT_EQ(keshd::workspace::path_rules::file_name("/"), std::nullopt);
}

TEST(WorkspacePath, LinkableRefusesBlankRootAndTheDaemonHome) {
  quorval::testing::TempHome temp;
  const std::string home = temp.keshd_home().string();
  struct Case {
    std::string path;
    bool linkable;
  };
  // Linkable says nothing about existence or absoluteness: a missing folder and a relative path
  // both pass. Spaces around the root do not hide it.
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {" / ", false},
      {"//", false},
      {home, false},
      {home + "/", false},
      {home + "/teams/t1/workspace", false},
      {home + "-other/project", true},  // a sibling whose name only begins like the home
      {"/srv/project", true},
      {"relative/project", true},
      {"/does/not/exist", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(keshd::workspace::paths::is_linkable_workspace_path(Layout(temp.keshd_home()), c.path),
              c.linkable);
  }
}

// The guard looks at where a path leads, not only at its text.
TEST(WorkspacePath, PathsThatLeadIntoTheHomeOrToTheRootAreRefused) {
  quorval::testing::TempHome temp;
  const Layout layout(temp.keshd_home());
  // The folders and links must be on disk before the guard runs, or there would be nothing to
  // follow.
  fs::create_directories(temp.keshd_home() / "teams");
  fs::create_directories(temp.home() / "x");
  fs::create_symlink(temp.keshd_home(), temp.home() / "to-home");
  fs::create_symlink("/", temp.home() / "to-root");
  const std::string h = temp.home().string();
  struct Case {
    std::string path;
    bool linkable;
  };
  // "x/.." leads to the parent of the daemon home, which is allowed: being inside the home is
  // refused, containing it is not. "to-home/teams/t1" is refused although t1 does not exist, so a
  // missing tail must not stop the link before it from being followed.
  const Case cases[] = {
      {h + "/x/../.keshd", false},
      {h + "/x/../.keshd/teams", false},
      {h + "/to-home", false},
      {h + "/to-home/teams/t1", false},
      {h + "/to-root", false},
      {h + "/x/..", true},
      {h + "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(keshd::workspace::paths::is_linkable_workspace_path(layout, c.path), c.linkable);
  }
  // Cloud rows are held to the same guard.
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(
                layout, WorkspaceRow{"w1", "t1", h + "/to-home/teams", std::nullopt, false}),
            std::nullopt);
}

TEST(WorkspacePath, ListableNeedsAnExistingLinkableDirectory) {
  quorval::testing::TempHome temp;
  const fs::path project = temp.home() / "code" / "project";
  fs::create_directories(project);
  fs::create_directories(temp.keshd_home() / "teams/t1/workspace");
  const Layout layout(temp.keshd_home());
  const auto row = [](std::optional<std::string> path, bool archived = false) {
    return WorkspaceRow{"w1", "t1", std::move(path), std::nullopt, archived};
  };

  // The root comes back trimmed but otherwise as written, so the trailing slash in the next case
  // survives, while the name is the last component in both.
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(layout, row(" " + project.string() + " ")),
            (keshd::workspace::paths::ListableWorkspace{project, "project"}));
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(layout, row(project.string() + "/")),
            (keshd::workspace::paths::ListableWorkspace{project.string() + "/", "project"}));

  // The same path was accepted above, so the archived flag alone causes the refusal.
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(layout, row(project.string(), true)),
            std::nullopt);
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(layout, row(std::nullopt)), std::nullopt);
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(layout, row("  ")), std::nullopt);
  // This folder was created above, so it is refused for lying in the daemon home and not for being
  // absent.
  EXPECT_EQ(keshd::workspace::paths::listable_local_workspace(
                layout, row((temp.keshd_home() / "teams/t1/workspace").string())),
            std::nullopt);
  EXPECT_EQ(
      keshd::workspace::paths::listable_local_workspace(layout, row((temp.home() / "missing").string())),
      std::nullopt);
}

}  // namespace
}  // namespace keshd::config
