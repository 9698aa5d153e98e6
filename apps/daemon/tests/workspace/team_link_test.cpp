// Which workspaces are app workspaces, the containment test under it, and
// placing and removing a workspace's team links with real folders and links.

#include "workspace/team_link.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "config/global_team_store.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::team_link {
namespace {

namespace fs = std::filesystem;

// Outer blanks are trimmed, and a blank path is under nothing, not even "/". A plain prefix test
// on strings would get two rows wrong: "/nowhere/x/apps-old" begins with "/nowhere/x/apps" and
// "/nowhere/a/bc" with "/nowhere/a/b", yet neither is below that folder. The root counts as under
// itself, with or without a trailing slash.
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

// home_ has to be declared before layout_, which is built from its path.
class AppWorkspace : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
};

// Folders of "other" and of "_unclaimed" both count, so the answer does not hang on one team. An
// app folder counts before it exists, as "not-yet" shows, while "apps-old" beside the apps folder
// does not.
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
  // The link's own path lies outside the teams' folders, so comparing it as written would answer
  // no; it has to be resolved first.
  const fs::path link = home_.home() / "shortcut";
  fs::create_directory_symlink(app, link);
  EXPECT_TRUE(is_app_workspace(layout_, link.string()));
}

// What stands at a path, never following it.
enum class Kind { Missing, Link, Directory, File, Fifo };

// symlink_status reports a link as a link even when it dangles, where fs::exists would say that
// nothing is there. An absent path falls into the default branch, and so would a socket or a
// device, so Missing is exact only for the entries these tests make.
Kind kind_of(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  switch (status.type()) {
    case fs::file_type::symlink:
      return Kind::Link;
    case fs::file_type::directory:
      return Kind::Directory;
    case fs::file_type::regular:
      return Kind::File;
    case fs::file_type::fifo:
      return Kind::Fifo;
    default:
      return Kind::Missing;
  }
}

// Each test starts with an existing, empty workspace and no team store, so a call that succeeds in
// linking has made the store as well.
class TeamLinks : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(workspace_); }

  fs::path sync_root(const std::string& team = "t1") const {
    return config::global_team_store::sync_content_root(layout_, team);
  }
  // A folder of the user's with a file in it, for links to point at.
  fs::path user_folder() {
    const fs::path folder = home_.home() / "mine";
    test_files::write_file(folder / "notes.md", "keep");
    return folder;
  }
  // Returns void because ASSERT_EQ needs it; a failure leaves this helper but not the calling
  // test.
  void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  fs::path workspace_ = home_.home() / "repo";
};

// Two links are made and the one named quorval-team is removed. Only the link goes: notes.md in
// the folder it pointed at is read again to prove it.
TEST_F(TeamLinks, APlainWorkspaceGetsBothLinksAndLosesTheStaleOne) {
  keshd::testing::LogCapture logs;
  const fs::path stale_target = user_folder();
  fs::create_directory_symlink(stale_target, workspace_ / "quorval-team");

  EXPECT_EQ(materialize_team_link(layout_, "t1", workspace_.string()), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), sync_root() / "documents");
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), sync_root() / "knowledge");
  EXPECT_EQ(kind_of(workspace_ / "quorval-team"), Kind::Missing);
  EXPECT_EQ(test_files::read_file(stale_target / "notes.md"), "keep");
  // Counted before the second call, so a line logged there cannot disturb the count. The effective
  // path in the log is the team's global folder, while the links point below sync_root.
  EXPECT_EQ(logs.count("info team link: Linked(false) team_id=t1 workspace=" + workspace_.string() +
                       " effective=" + config::global_team_store::global_team_dir(layout_, "t1").string()),
            1);

  // A second call changes nothing and answers the same.
  EXPECT_EQ(materialize_team_link(layout_, "t1", workspace_.string()), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), sync_root() / "knowledge");
}

TEST_F(TeamLinks, ATrimmedWorkspaceAndTeamAreLinked) {
  // If the team id were not trimmed, the link would point into a different folder, one named with
  // the blanks.
  EXPECT_EQ(ensure_team_link(layout_, " t1 ", workspace_.string() + "  "), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), sync_root("t1") / "documents");
}

// The blank check has to come before the store is set up: neither the workspace nor the teams
// folder has gained anything afterwards.
TEST_F(TeamLinks, BlankTeamOrWorkspaceTouchesNothing) {
  EXPECT_EQ(materialize_team_link(layout_, "  ", workspace_.string()), LinkStatus::fallback());
  EXPECT_EQ(materialize_team_link(layout_, "t1", "   "), LinkStatus::fallback());
  EXPECT_EQ(ensure_team_link(layout_, "", workspace_.string()), LinkStatus::fallback());
  EXPECT_TRUE(fs::is_empty(workspace_));
  EXPECT_FALSE(fs::exists(layout_.teams_dir()));
}

// The app folders belong to "other" while the call names t1, so the clean-up goes by where the
// workspace lies and not by the team passed in. One folder holds three links, which go; the second
// holds a directory, a file and a FIFO under the same three names, which stay.
TEST_F(TeamLinks, AnAppWorkspaceLosesItsLinksButKeepsRealEntries) {
  keshd::testing::LogCapture logs;
  const fs::path target = user_folder();
  const fs::path links = layout_.team_apps_dir("other") / "with-links";
  const fs::path real = layout_.team_apps_dir("other") / "with-real";
  fs::create_directories(links);
  fs::create_directories(real / "team-knowledge");
  test_files::write_file(real / "team-documents", "mine");
  make_fifo(real / "quorval-team");
  for (const char* name : {"team-documents", "team-knowledge", "quorval-team"})
    fs::create_directory_symlink(target, links / name);

  // Trailing spaces: the entries are found below the trimmed path.
  EXPECT_EQ(materialize_team_link(layout_, "t1", links.string() + "  "), LinkStatus::fallback());
  EXPECT_EQ(materialize_team_link(layout_, "t1", real.string()), LinkStatus::fallback());

  for (const char* name : {"team-documents", "team-knowledge", "quorval-team"})
    EXPECT_EQ(kind_of(links / name), Kind::Missing) << name;
  EXPECT_EQ(test_files::read_file(target / "notes.md"), "keep");  // the link went, not its target
  EXPECT_EQ(kind_of(real / "team-knowledge"), Kind::Directory);
  EXPECT_EQ(test_files::read_file(real / "team-documents"), "mine");
  EXPECT_EQ(kind_of(real / "quorval-team"), Kind::Fifo);
  // Only ensure_team_link says why it skipped.
  EXPECT_EQ(logs.count("team link skipped: app workspace"), 0);
  EXPECT_EQ(ensure_team_link(layout_, "t1", real.string()), LinkStatus::fallback());
  EXPECT_EQ(logs.count("debug team link skipped: app workspace (falls back to the global team dir)"), 1);
}

// A user's entry where a link belongs is neither followed nor deleted: the
// workspace is left as it is and the refusal logged.
TEST_F(TeamLinks, AUsersEntryWhereALinkBelongsIsLeftInPlace) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    Kind kind;
  };
  // A row's name is also data: its ending tells the loop which entry was planted, so a new row
  // must end in "documents" or "knowledge".
  const std::vector<Case> cases = {
      {"file as documents", [](const fs::path& ws) { test_files::write_file(ws / "team-documents", "x"); },
       Kind::File},
      {"file as knowledge", [](const fs::path& ws) { test_files::write_file(ws / "team-knowledge", "x"); },
       Kind::File},
      {"fifo as documents", [this](const fs::path& ws) { make_fifo(ws / "team-documents"); }, Kind::Fifo},
      {"fifo as knowledge", [this](const fs::path& ws) { make_fifo(ws / "team-knowledge"); }, Kind::Fifo},
  };
  for (const Case& c : cases) {
    keshd::testing::LogCapture logs;
    // The loop takes c by reference, so subtracting the start of the vector gives the row's index
    // and the workspaces ws-0 to ws-3. With a copy the address would not lie in the vector.
    const fs::path ws = home_.home() / ("ws-" + std::to_string(&c - cases.data()));
    fs::create_directories(ws);
    c.make(ws);
    EXPECT_EQ(materialize_team_link(layout_, "t1", ws.string()), LinkStatus::fallback()) << c.name;
    const std::string entry = c.name.ends_with("documents") ? "team-documents" : "team-knowledge";
    const std::string other = entry == "team-documents" ? "team-knowledge" : "team-documents";
    EXPECT_EQ(kind_of(ws / entry), c.kind) << c.name;
    // The refusal covers the pair: an obstacle at one name means the other link is not left behind
    // either, whichever of the two is blocked.
    EXPECT_EQ(kind_of(ws / other), Kind::Missing) << c.name;
    if (c.kind == Kind::File) {
      EXPECT_EQ(test_files::read_file(ws / entry), "x") << c.name;
    }
    EXPECT_EQ(logs.count("warning team link skipped: entry is not a link and is left in place team_id=t1"), 1)
        << c.name;
  }
}

// A real directory at a link's place is treated differently from a file or a FIFO: it stays, the
// call still answers linked, and the other link is handled. That link pointed into the user's
// folder and now points at the store.
TEST_F(TeamLinks, AForeignLinkIsRepairedWithoutTouchingItsTarget) {
  const fs::path target = user_folder();
  fs::create_directory_symlink(target, workspace_ / "team-knowledge");
  fs::create_directory(workspace_ / "team-documents");

  // The real directory stays and the knowledge link is put right.
  EXPECT_EQ(materialize_team_link(layout_, "t1", workspace_.string()), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), sync_root() / "knowledge");
  EXPECT_EQ(kind_of(workspace_ / "team-documents"), Kind::Directory);
  EXPECT_EQ(test_files::read_file(target / "notes.md"), "keep");
}

// The store has to be set up before the workspace is touched. In the reverse order, a failing
// store would already have cost the workspace its old links, with nothing to put in their place.
TEST_F(TeamLinks, AnUnusableTeamStoreLeavesTheWorkspaceAlone) {
  // The pattern prints logger name, level and message, which is why the line expected below starts
  // with keshd::team_link.
  keshd::testing::LogCapture logs("%n %l %v");
  // A file where the team's folder belongs: the store cannot be created.
  test_files::write_file(layout_.team_dir("t1"), "not a folder");
  const fs::path target = user_folder();
  fs::create_directory_symlink(target, workspace_ / "quorval-team");
  fs::create_directory_symlink(target, workspace_ / "team-documents");

  EXPECT_EQ(materialize_team_link(layout_, "t1", workspace_.string()), LinkStatus::fallback());
  EXPECT_EQ(fs::read_symlink(workspace_ / "quorval-team"), target);
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), target);
  EXPECT_EQ(kind_of(workspace_ / "team-knowledge"), Kind::Missing);
  EXPECT_EQ(logs.count("keshd::team_link warning global team dir init failed: "), 1);
}

TEST_F(TeamLinks, RemovingLinkEntriesRemovesOnlyLinks) {
  const fs::path target = user_folder();
  fs::create_directory_symlink(target, workspace_ / "team-knowledge");
  fs::create_symlink(home_.home() / "nowhere", workspace_ / "team-documents");  // dangling
  test_files::write_file(workspace_ / "quorval-team", "mine");

  // The path is trimmed here as well. The dangling link goes too, though a check with fs::exists
  // would follow it and see nothing to remove.
  remove_workspace_team_symlink(" " + workspace_.string() + " ");
  EXPECT_EQ(kind_of(workspace_ / "team-knowledge"), Kind::Missing);
  EXPECT_EQ(kind_of(workspace_ / "team-documents"), Kind::Missing);
  EXPECT_EQ(test_files::read_file(workspace_ / "quorval-team"), "mine");
  EXPECT_EQ(test_files::read_file(target / "notes.md"), "keep");

  // The knowledge-only removal leaves "quorval-team" alone even as a link.
  fs::remove(workspace_ / "quorval-team");
  for (const char* name : {"team-documents", "team-knowledge", "quorval-team"})
    fs::create_directory_symlink(target, workspace_ / name);
  // Despite its name, this call takes team-documents away as well as team-knowledge.
  remove_workspace_knowledge_symlink(workspace_.string());
  EXPECT_EQ(kind_of(workspace_ / "team-knowledge"), Kind::Missing);
  EXPECT_EQ(kind_of(workspace_ / "team-documents"), Kind::Missing);
  EXPECT_EQ(kind_of(workspace_ / "quorval-team"), Kind::Link);
}

// A blank workspace names no folder; it must not become the working
// directory's entries.
TEST_F(TeamLinks, ABlankWorkspaceRemovesNothingFromTheWorkingDirectory) {
  const fs::path target = user_folder();
  for (const char* name : {"team-documents", "team-knowledge", "quorval-team"})
    fs::create_directory_symlink(target, workspace_ / name);
  // A blank path joined with a link's name would be relative and so resolve in the working
  // directory. Moving into the workspace, where such links do exist, makes a wrong removal
  // visible. The working directory belongs to the whole process, so it is put back before the
  // checks.
  const fs::path before = fs::current_path();
  fs::current_path(workspace_);
  remove_workspace_team_symlink("  ");
  remove_workspace_knowledge_symlink("");
  fs::current_path(before);
  for (const char* name : {"team-documents", "team-knowledge", "quorval-team"})
    EXPECT_EQ(kind_of(workspace_ / name), Kind::Link) << name;
}

// The root goes while it holds nothing but empty folders directly below it. A file at either depth
// keeps it, and so does knowledge/sub, although that folder is empty itself. Each row has its own
// team, team-0 to team-3, so no row meets the folders of another.
TEST_F(TeamLinks, PruneRemovesOnlyAnEmptyScaffold) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> fill;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"empty folders", [](const fs::path& root) { fs::create_directories(root / "documents"); }, true},
      {"a file", [](const fs::path& root) { test_files::write_file(root / "readme.md", "x"); }, false},
      {"a file deeper", [](const fs::path& root) { test_files::write_file(root / "knowledge/a.md", "x"); },
       false},
      {"a nested folder", [](const fs::path& root) { fs::create_directories(root / "knowledge/sub"); },
       false},
  };
  for (const Case& c : cases) {
    const std::string team = "team-" + std::to_string(&c - cases.data());
    const fs::path root = sync_root(team);
    fs::create_directories(root / "knowledge");
    c.fill(root);
    prune_scaffold_team_home(layout_, team);
    EXPECT_EQ(fs::exists(root), !c.removed) << c.name;
  }
}

TEST_F(TeamLinks, PruneLeavesAFileWhereTheRootBelongs) {
  // A file cannot be listed and so looks like an empty scaffold; it stays.
  test_files::write_file(sync_root(), "not a folder");
  prune_scaffold_team_home(layout_, "t1");
  // fs::remove deletes a plain file as readily as an empty folder, so the root's type matters
  // here.
  EXPECT_EQ(test_files::read_file(sync_root()), "not a folder");
}

}  // namespace
}  // namespace keshd::workspace::team_link
