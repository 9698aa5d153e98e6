/*
 * Runs the preparation of a workspace folder against a temporary home and checks what it leaves on
 * disk and in the log. One group of tests covers the installed skills, the policy file and the
 * device server file, including which failures end the call and which only warn. The other group
 * covers the team links in the workspace, where a link that already exists can outweigh the active
 * team. Each test sets up its files, links and active team before the call, since preparation
 * reads them at that moment.
 */
#include "runtime/supervisor/prepare_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

class PrepareWorkspace : public ::testing::Test {
 protected:
  // The workspace folder is created up front because preparation refuses a path that is not a
  // folder.
  PrepareWorkspace() : layout_(home_.keshd_home()), workspace_(home_.home() / "work" / "project") {
    fs::create_directories(workspace_);
  }

  // Skills go into the user's home, not into the workspace, so all workspaces of this home share
  // them.
  fs::path skills() const { return home_.home() / ".agents" / "skills"; }
  fs::path team_sync(const std::string& team) const { return layout_.team_shared_dir(team) / "team-sync"; }
  void activate_team(const std::string& team) {
    write_file(layout_.daemon_toml(), "active_team = \"" + team + "\"\n");
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path workspace_;
};

TEST_F(PrepareWorkspace, AMissingOrNonFolderWorkspaceIsNotFoundAndNothingIsCreated) {
  const fs::path file = home_.home() / "work" / "a-file";
  write_file(file, "x");
  for (const fs::path& path : {home_.home() / "missing", file}) {
    auto prepared = prepare_workspace(layout_, path);
    ASSERT_FALSE(prepared) << path;
    EXPECT_EQ(prepared.error().kind(), WorkspaceControlError::Kind::WorkspaceNotFound);
    EXPECT_EQ(prepared.error().display(), "workspace not found: " + path.string());
  }
  // A successful run creates both of these, so their absence shows that the path is checked before
  // anything is written.
  EXPECT_FALSE(fs::exists(home_.home() / ".agents"));
  EXPECT_FALSE(fs::exists(layout_.device_mcp_file()));
}

TEST_F(PrepareWorkspace, PreparesSkillsPolicyDeviceServersAndTheClaudeSkillFolder) {
  testing::LogCapture logs;
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  for (std::string_view name : {"create-role", "app-auth", "app-actions", "deploy-app", "open-computer-use"})
    EXPECT_TRUE(fs::is_regular_file(skills() / name / "SKILL.md")) << name;
  EXPECT_TRUE(fs::is_regular_file(workspace_ / ".quorval" / "instructions" / "skill-creation-policy.txt"));
  EXPECT_TRUE(fs::is_regular_file(layout_.device_mcp_file()));
  EXPECT_TRUE(fs::is_directory(workspace_ / ".claude" / "skills"));
  EXPECT_EQ(logs.count("workspace runtime prepared workspace=" + workspace_.string()), 1);
  // No team is active and no link exists, so the link step reports Fallback, and the call still
  // succeeds.
  EXPECT_EQ(logs.count("workspace team-knowledge link: Fallback"), 1);

  // Idempotent: a second run changes nothing and fails nothing.
  const std::string marker = read_file(skills() / "deploy-app" / ".quorval-managed.sha256");
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_EQ(read_file(skills() / "deploy-app" / ".quorval-managed.sha256"), marker);
  EXPECT_FALSE(fs::exists(home_.home() / ".agents" / "skill-backups"));
}

TEST_F(PrepareWorkspace, AFailingDeviceMcpWriterOrPolicyFileOnlyWarns) {
  // This is valid JSON, but its mcp entry is a number, and the writer fails on it.
  write_file(layout_.device_mcp_file(), "{\"mcp\": 1}");
  // With a regular file at .quorval, the instructions folder for the policy file cannot be created
  // below it.
  write_file(workspace_ / ".quorval", "a file where the meta folder belongs");
  testing::LogCapture logs;
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_EQ(logs.count("warning seeding device MCP config failed"), 1);
  EXPECT_EQ(logs.count("warning writing skill creation policy file failed; continuing"), 1);
  // The skills are in place despite both warnings, so neither failure cuts the preparation short.
  EXPECT_TRUE(fs::is_regular_file(skills() / "deploy-app" / "SKILL.md"));
}

TEST_F(PrepareWorkspace, ASkillInstallFailureIsReturnedAsAnIoError) {
  // The file blocks the folder of one skill. Unlike a failing policy or device server file, this
  // ends the call with an error.
  write_file(skills() / "create-role", "a file where the skill folder belongs");
  auto prepared = prepare_workspace(layout_, workspace_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().kind(), WorkspaceControlError::Kind::Io);
}

TEST_F(PrepareWorkspace, TheActiveTeamsFoldersAreLinkedWhenItsKnowledgeFolderExists) {
  activate_team("team-a");
  fs::create_directories(team_sync("team-a") / "knowledge");
  testing::LogCapture logs;
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), team_sync("team-a") / "knowledge");
  // read_symlink returns the stored target without following it, so this check says nothing about
  // whether the documents folder exists.
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), team_sync("team-a") / "documents");
  EXPECT_EQ(logs.count("workspace team-knowledge link: Linked"), 1);
}

TEST_F(PrepareWorkspace, NoTeamLinksWithoutTheKnowledgeFolderOrForTheUnclaimedTeam) {
  activate_team("team-a");
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  // symlink_status looks at the link itself. A plain exists on the path would follow it and miss a
  // dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / "team-knowledge")));

  activate_team("_unclaimed");
  // The knowledge folder exists this time, so only the team's name can be the reason that no link
  // appears.
  fs::create_directories(team_sync("_unclaimed") / "knowledge");
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / "team-knowledge")));
}

TEST_F(PrepareWorkspace, AnExistingLinkIntoAnotherTeamsSyncFolderStaysThere) {
  activate_team("team-a");
  fs::create_directories(team_sync("team-a") / "knowledge");
  fs::create_directories(team_sync("team-b") / "knowledge");
  // The workspace already points at team-b while team-a is active and could be linked too, so the
  // result shows which of the two wins.
  fs::create_directory_symlink(team_sync("team-b") / "knowledge", workspace_ / "team-knowledge");
  fs::create_directory_symlink(layout_.team_shared_dir("team-b") / "quorval-team",
                               workspace_ / "quorval-team");

  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), team_sync("team-b") / "knowledge");
  // The missing documents link is added for team-b as well, so both links stay with one team.
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-documents"), team_sync("team-b") / "documents");
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / "quorval-team")));
}

TEST_F(PrepareWorkspace, AnOldQuorvalTeamLinkLeadsToItsTeamsSyncFolder) {
  fs::create_directories(team_sync("team-b") / "knowledge");
  // No team is activated and the target of this link is never created here. Only the path stored
  // in the link can lead to team-b.
  fs::create_directory_symlink(layout_.team_shared_dir("team-b") / "quorval-team",
                               workspace_ / "quorval-team");
  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), team_sync("team-b") / "knowledge");
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace_ / "quorval-team")));
}

TEST_F(PrepareWorkspace, ALinkOutsideTheTeamsSyncRootIsReportedAndTheActiveTeamIsUsed) {
  activate_team("team-a");
  fs::create_directories(team_sync("team-a") / "knowledge");
  const fs::path foreign = home_.home() / "elsewhere" / "knowledge";
  fs::create_directories(foreign);
  fs::create_directory_symlink(foreign, workspace_ / "team-knowledge");
  testing::LogCapture logs;

  ASSERT_TRUE(prepare_workspace(layout_, workspace_));
  // The reported target is the parent of the folder the link points to: a link to
  // elsewhere/knowledge is logged as elsewhere.
  EXPECT_EQ(logs.count("team links skipped: existing link points outside the teams sync root workspace=" +
                       workspace_.string() + " target=" + foreign.parent_path().string()),
            1);
  // The foreign link is not kept; it now points to the active team's folder.
  EXPECT_EQ(fs::read_symlink(workspace_ / "team-knowledge"), team_sync("team-a") / "knowledge");
}

}  // namespace
}  // namespace keshd::runtime::supervisor
