/*
 * Checks a team's shared store under the daemon home, the links that lead from a workspace into
 * it, and the functions for a workspace's instruction files. ensure_initialized lays out
 * shared/quorval-team and shared/team-sync; linking then points team-documents and team-knowledge
 * in the workspace at the folders inside team-sync. The tests use real files in a temporary home
 * and compare return values, the state on disk and captured log lines. Where log lines are
 * counted, the capture begins after the preparing steps, so the counts belong to the calls being
 * checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/global_team_store.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"
#include "workspace/instructions.hpp"
#include "workspace/link.hpp"

namespace keshd::config {
namespace {

namespace fs = std::filesystem;
using keshd::workspace::link::LinkStatus;
using test_files::listing;
using test_files::read_file;
using test_files::set_mode;
using test_files::write_file;
using testing::LogCapture;

// Holds the paths for team "t1" and one workspace. Just the workspace directory is created; the
// team's directory is missing until a test or the code under test makes it.
class WorkspaceLinksTest : public ::testing::Test {
 protected:
  // Must stay the first member: the ones below are initialized from its paths, in the order of
  // declaration.
  quorval::testing::TempHome temp_;
  Layout layout_{temp_.keshd_home()};
  fs::path shared_ = temp_.keshd_home() / "teams/t1/shared";
  fs::path root_ = shared_ / "team-sync";
  fs::path workspace_ = temp_.home() / "project";
  void SetUp() override { fs::create_directories(workspace_); }
};

// ---- global team store -----------------------------------------------------

TEST_F(WorkspaceLinksTest, StorePathsLieInTheTeamsSharedAndStateDirectories) {
  const fs::path team = temp_.keshd_home() / "teams/t1";
  // The blanks around the team id are trimmed, so they do not end up in the path.
  EXPECT_EQ(config::global_team_store::global_team_dir(layout_, " t1 "), team / "shared/quorval-team");
  EXPECT_EQ(config::global_team_store::sync_content_root(layout_, "t1"), team / "shared/team-sync");
  EXPECT_EQ(config::global_team_store::global_team_cloud_dir(layout_, "t1"), team / "state/cloud");
  EXPECT_EQ(config::global_team_store::global_sync_state_path(layout_, "t1"), team / "state/sync.json");
  // Working out the paths creates nothing on disk.
  EXPECT_FALSE(fs::exists(team));
}

TEST_F(WorkspaceLinksTest, InitializeCreatesTheFixedFolders) {
  LogCapture log;
  auto global = config::global_team_store::ensure_initialized(layout_, "t1");
  ASSERT_TRUE(global);
  EXPECT_EQ(*global, shared_ / "quorval-team");
  EXPECT_EQ(listing(shared_), "quorval-team team-sync");
  EXPECT_EQ(listing(root_), "documents knowledge");
  // Creating the folders in a new store is not logged; moving a legacy folder is.
  EXPECT_TRUE(log.lines().empty());
  // Again: nothing changes, nothing is said.
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WorkspaceLinksTest, InitializeMovesALegacyFolderIntoTheContentRoot) {
  // Lies directly under shared, the legacy place, and not under team-sync.
  write_file(shared_ / "documents/plan.md", "plan");
  LogCapture log;
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  EXPECT_EQ(read_file(root_ / "documents/plan.md"), "plan");
  EXPECT_FALSE(fs::exists(shared_ / "documents"));
  // Knowledge had no legacy folder to move, so it is created empty.
  EXPECT_EQ(listing(root_ / "knowledge"), "");
  EXPECT_EQ(log.count("info moved into the team-sync content root; manifest paths are unchanged team_id=t1 "
                      "prefix=documents"),
            1);
  EXPECT_EQ(log.lines().size(), 1u);
}

// With a folder in both places nothing is moved or merged, which leaves each file where it was.
// The warning names the prefix concerned.
TEST_F(WorkspaceLinksTest, InitializeLeavesBothCopiesWhenTheTargetExists) {
  write_file(shared_ / "knowledge/old.md", "old");
  write_file(root_ / "knowledge/new.md", "new");
  LogCapture log;
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  EXPECT_EQ(read_file(shared_ / "knowledge/old.md"), "old");
  EXPECT_EQ(read_file(root_ / "knowledge/new.md"), "new");
  EXPECT_EQ(log.count("warning both the legacy and the team-sync copy of this directory exist; leaving them "
                      "alone — the legacy one is no longer synced team_id=t1 prefix=knowledge"),
            1);
}

// No record is kept of what was already reported, so two calls give two warnings. The entry does
// not make the call fail.
TEST_F(WorkspaceLinksTest, UnexpectedRootEntryIsReportedOnEveryCall) {
  write_file(root_ / ".DS_Store", "");
  LogCapture log;
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  EXPECT_EQ(
      log.count("warning unexpected entry at the sync root; it is not one of the fixed prefixes and will "
                "never be synced team_id=t1 entry=.DS_Store"),
      2);
}

TEST_F(WorkspaceLinksTest, InitializeReturnsTheFileSystemError) {
  // The store's folders would have to be created below a regular file, which the system refuses
  // with "not a directory".
  write_file(temp_.keshd_home() / "teams/t1", "a file where the team directory belongs");
  auto global = config::global_team_store::ensure_initialized(layout_, "t1");
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error(), std::errc::not_a_directory);
}

TEST_F(WorkspaceLinksTest, ScaffoldOnlyMeansNothingButEmptyDirectories) {
  // A root that does not exist counts as scaffold, just like one with empty fixed folders.
  EXPECT_TRUE(config::global_team_store::is_scaffold_only(root_));  // missing
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  EXPECT_TRUE(config::global_team_store::is_scaffold_only(root_));
  // One directory inside a fixed folder is enough to count as content, even though it is empty
  // itself.
  fs::create_directories(root_ / "documents/deeper");
  EXPECT_FALSE(config::global_team_store::is_scaffold_only(root_));
  // Each extra is removed before the next is added, so each result has a single cause.
  fs::remove(root_ / "documents/deeper");
  write_file(root_ / "knowledge/note.md", "n");
  EXPECT_FALSE(config::global_team_store::is_scaffold_only(root_));
  fs::remove(root_ / "knowledge/note.md");
  // An empty file directly at the root counts as well.
  write_file(root_ / "loose.txt", "");
  EXPECT_FALSE(config::global_team_store::is_scaffold_only(root_));
}

TEST_F(WorkspaceLinksTest, ResolveTeamDirPrefersTheWorkspacesOwnDirectory) {
  const fs::path global = config::global_team_store::global_team_dir(layout_, "t1");
  EXPECT_EQ(config::global_team_store::resolve_team_dir(layout_, workspace_, "t1"), global);
  write_file(workspace_ / "quorval-team", "a plain file");
  // A file of that name is passed over; it has to be a directory.
  EXPECT_EQ(config::global_team_store::resolve_team_dir(layout_, workspace_, "t1"), global);
  fs::remove(workspace_ / "quorval-team");
  fs::create_directories(temp_.home() / "elsewhere");
  fs::create_directory_symlink(temp_.home() / "elsewhere", workspace_ / "quorval-team");
  // A link to a directory is accepted, and the result is the path in the workspace, not the link's
  // target.
  EXPECT_EQ(config::global_team_store::resolve_team_dir(layout_, workspace_, "t1"),
            workspace_ / "quorval-team");
}

// A missing daemon.toml, a blank team and a team id that would lead out of the teams directory all
// give no workspace. A usable id gives the path and also creates the directory.
TEST_F(WorkspaceLinksTest, OnboardedDefaultWorkspaceNeedsAClaimedTeam) {
  const fs::path home = temp_.keshd_home();
  EXPECT_EQ(config::global_team_store::onboarded_default_workspace_dir(layout_),
            std::nullopt);  // no daemon.toml

  // Appended after active_team, because a key that follows a table header would belong to that
  // table.
  const std::string identity = "[actor]\nname = \"a1\"\n[mqtt]\nbroker_url = \"mqtt://localhost:1883\"\n";
  write_file(home / "daemon.toml", "active_team = \"  \"\n" + identity);
  EXPECT_EQ(config::global_team_store::onboarded_default_workspace_dir(layout_), std::nullopt);
  write_file(home / "daemon.toml", "active_team = \"../escape\"\n" + identity);
  EXPECT_EQ(config::global_team_store::onboarded_default_workspace_dir(layout_), std::nullopt);
  // The refused ids left no directories behind.
  EXPECT_FALSE(fs::exists(home / "teams"));

  write_file(home / "daemon.toml", "active_team = \" t9 \"\n" + identity);
  EXPECT_EQ(config::global_team_store::onboarded_default_workspace_dir(layout_), home / "teams/t9/workspace");
  EXPECT_TRUE(fs::is_directory(home / "teams/t9/workspace"));
}

// ---- workspace links -------------------------------------------------------

TEST_F(WorkspaceLinksTest, LinkingPlacesBothLinksAndIsRepeatable) {
  // The store is not prepared here; linking creates it first, which is why the targets below
  // exist.
  EXPECT_EQ(keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1"),
            LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), root_ / "documents");
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), root_ / "knowledge");
  // An absolute target does not depend on where the link itself lies.
  EXPECT_TRUE(fs::read_symlink(workspace_ / "team-knowledge").is_absolute());

  // Put into the store between the two calls, to show that linking again keeps the content and
  // reaches it through the link.
  write_file(root_ / "knowledge/note.md", "n");
  EXPECT_EQ(keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1"),
            LinkStatus::linked(false));
  EXPECT_EQ(read_file(workspace_ / "team-knowledge/note.md"), "n");
  EXPECT_EQ(listing(workspace_), "team-documents team-knowledge");
}

TEST_F(WorkspaceLinksTest, WrongOrDanglingLinksAndFilesAreReplaced) {
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  const fs::path link = workspace_ / "team-knowledge";
  const fs::path target = root_ / "knowledge";

  // Points to an existing directory that is the wrong one, so being a working link is not enough;
  // the target has to match.
  fs::create_directory_symlink(temp_.home(), link);  // elsewhere
  EXPECT_EQ(keshd::workspace::link::ensure_link_to(link, target), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(link), target);

  fs::remove(link);
  // The target does not exist. A check that follows the link would take the name for free, and
  // creating the new link would then fail.
  fs::create_directory_symlink(temp_.home() / "gone", link);  // dangling
  EXPECT_EQ(keshd::workspace::link::ensure_link_to(link, target), LinkStatus::linked(false));
  EXPECT_EQ(fs::read_symlink(link), target);

  // The right target that is no longer a directory.
  fs::remove_all(target);
  // The link already names this path, which is now a file. The result is still a link to the same
  // path; its target is not repaired.
  write_file(target, "now a file");
  EXPECT_EQ(keshd::workspace::link::ensure_link_to(link, target), LinkStatus::linked(false));
  EXPECT_TRUE(fs::is_symlink(link));
  fs::remove(target);

  const fs::path documents = workspace_ / "team-documents";
  // A regular file gives way to the link, unlike a real directory, which is kept.
  write_file(documents, "a regular file");
  keshd::workspace::link::ensure_team_documents_link(layout_, workspace_, "t1");
  EXPECT_EQ(fs::read_symlink(documents), root_ / "documents");
}

TEST_F(WorkspaceLinksTest, RealDirectoryOfTheLinksNameIsLeftAlone) {
  write_file(workspace_ / "team-knowledge/mine.md", "mine");
  // One name that cannot be linked makes the combined result a fallback, but the other link is
  // still placed, as the last check shows.
  EXPECT_EQ(keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1"), LinkStatus::fallback());
  EXPECT_EQ(read_file(workspace_ / "team-knowledge/mine.md"), "mine");
  EXPECT_TRUE(fs::is_symlink(workspace_ / "team-documents"));
}

TEST_F(WorkspaceLinksTest, OldQuorvalTeamLinkGoesButARealDirectoryStays) {
  fs::create_directory_symlink(temp_.home(), workspace_ / "quorval-team");
  keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1");
  // symlink_status looks at the entry itself. Plain exists would follow a link and report a
  // dangling one as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / "quorval-team")));

  // The same name again, now as a real directory, which linking must not remove.
  fs::create_directories(workspace_ / "quorval-team");
  keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(workspace_ / "quorval-team")));
}

TEST_F(WorkspaceLinksTest, TheTeamsOwnSharedFolderGetsNoLinks) {
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  LogCapture log;
  // Passes the team's shared folder as the workspace. Links placed there would lie beside the
  // store's own folders, so both are skipped with one warning.
  EXPECT_EQ(keshd::workspace::link::ensure_workspace_link(layout_, shared_, "t1"), LinkStatus::fallback());
  EXPECT_EQ(listing(shared_), "quorval-team team-sync");
  EXPECT_EQ(log.count("warning skipping team links: workspace path is the team's own shared dir team_id=t1"),
            1);
}

TEST_F(WorkspaceLinksTest, UncreatableTeamStoreLogsOnceAndTouchesNothing) {
  // A file where the team's directory belongs, so the store cannot be created.
  write_file(temp_.keshd_home() / "teams/t1", "not a directory");
  LogCapture log;
  EXPECT_EQ(keshd::workspace::link::ensure_workspace_link(layout_, workspace_, "t1"), LinkStatus::fallback());
  EXPECT_EQ(listing(workspace_), "");
  EXPECT_EQ(log.count("warning global team dir init failed: Not a directory (os error 20) team_id=t1"), 1);
  // The failure ends the call before the links are tried, so there is one line and not one more
  // for each link.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(WorkspaceLinksTest, FailedLinkCreationIsLoggedAsFallback) {
  ASSERT_TRUE(config::global_team_store::ensure_initialized(layout_, "t1"));
  // The link's parent directory does not exist, and ensure_link_to does not create it.
  const fs::path missing = workspace_ / "missing-parent" / "team-knowledge";
  LogCapture log;
  EXPECT_EQ(keshd::workspace::link::ensure_link_to(missing, root_ / "knowledge"), LinkStatus::fallback());
  // The message gives the link, its target and the system's text with the error number, here 2 for
  // a missing path.
  EXPECT_EQ(log.count("warning symlink " + missing.string() + " -> " + (root_ / "knowledge").string() +
                      " failed: No such file or directory (os error 2)"),
            1);
}

// Fixes the exact spelling of both forms, including the flag in parentheses.
TEST(LinkStatusText, DebugFormsAsLogsShowThem) {
  EXPECT_EQ(LinkStatus::linked(false).debug_string(), "Linked(false)");
  EXPECT_EQ(LinkStatus::fallback().debug_string(), "Fallback");
}

// ---- workspace instructions ------------------------------------------------

TEST_F(WorkspaceLinksTest, InstructionWrappersReachTheWorkspaceFiles) {
  // The blanks around the prompt are there to be trimmed; the loaded text has none.
  write_file(workspace_ / ".quorval/quorval.json", R"({"systemPrompt": "  Be brief.  "})");
  EXPECT_EQ(keshd::workspace::instructions::load_system_prompt(workspace_), "Be brief.");
  EXPECT_FALSE(keshd::workspace::instructions::claude_md_block_present_at(workspace_));
  ASSERT_TRUE(keshd::workspace::instructions::sync_quorval_claude_md(workspace_, "Be brief."));
  EXPECT_TRUE(keshd::workspace::instructions::claude_md_block_present_at(workspace_));
  // A prompt of blanks counts as no prompt: syncing it removes the block that the call before had
  // written.
  ASSERT_TRUE(keshd::workspace::instructions::sync_quorval_claude_md(workspace_, "  "));
  EXPECT_FALSE(keshd::workspace::instructions::claude_md_block_present_at(workspace_));
}

TEST_F(WorkspaceLinksTest, InstructionWrappersHandOnANonUtf8PathWithReplacements) {
  // The byte e9 on its own is not valid UTF-8. In the next path the replacement character U+FFFD,
  // bytes ef bf bd, stands in its place.
  const fs::path odd = temp_.home() / "caf\xe9";
  const fs::path replaced = temp_.home() / "caf\xef\xbf\xbd";
  write_file(odd / ".quorval/quorval.json", R"({"systemPrompt": "real"})");
  write_file(replaced / ".quorval/quorval.json", R"({"systemPrompt": "replaced"})");
  // Both directories exist with different prompts, so the text shows which path was opened: the
  // one with the replacement character, not the one passed in.
  EXPECT_EQ(keshd::workspace::instructions::load_system_prompt(odd), "replaced");
}

}  // namespace
}  // namespace keshd::config
