/*
 * Checks how the team's skill folders under the home's .agents/skills are linked into a
 * workspace's .claude/skills. Each test lays out real folders and links in a temporary home, runs
 * ensure_claude_team_skills on the workspace, and reads the result back from disk. The rule
 * running through them is ownership: a link that points into the team root may be replaced or
 * pruned, while real folders and links leading elsewhere belong to the user and stay. The last
 * test covers the textual path normalisation on its own.
 */
#include "runtime/skills_bridge/claude_team_skills.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::skills_bridge {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

class ClaudeTeamSkills : public ::testing::Test {
 protected:
  // Needs home_ to be built first, which holds because it is declared before workspace_.
  ClaudeTeamSkills() : workspace_(home_.home() / "work" / "ws") { fs::create_directories(workspace_); }

  fs::path root() const { return home_.home() / ".agents" / "skills"; }
  fs::path links() const { return workspace_ / ".claude" / "skills"; }
  void team_skill(const std::string& slug) {
    write_file(root() / slug / "SKILL.md", "---\nname: " + slug + "\n---\n");
  }
  bool ensure() { return ensure_claude_team_skills(workspace_).has_value(); }

  quorval::testing::TempHome home_;
  fs::path workspace_;
};

TEST_F(ClaudeTeamSkills, WithoutATeamRootOnlyTheFolderIsMadeAndItsEntriesStay) {
  write_file(links() / "mine" / "SKILL.md", "mine");
  // The target does not exist, but it also lies outside the team root, so pruning must leave this
  // link alone.
  fs::create_directory_symlink(home_.home() / "nowhere", links() / "dangling");
  ASSERT_TRUE(ensure());
  EXPECT_TRUE(fs::is_directory(links()));
  EXPECT_EQ(read_file(links() / "mine" / "SKILL.md"), "mine");
  EXPECT_TRUE(fs::is_symlink(links() / "dangling"));
}

TEST_F(ClaudeTeamSkills, EverySkillFolderWithASkillFileGetsALink) {
  team_skill("review");
  team_skill(".hidden");
  fs::create_directories(root() / "no-skill-file");
  // A folder named SKILL.md passes a plain existence check; only a regular file makes a skill.
  fs::create_directories(root() / "skill-file-is-a-folder" / "SKILL.md");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fs::read_symlink(links() / "review"), root() / "review");
  EXPECT_EQ(fs::read_symlink(links() / ".hidden"), root() / ".hidden");
  // symlink_status looks at the entry itself. A plain exists would follow a link and report a
  // dangling one as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(links() / "no-skill-file")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(links() / "skill-file-is-a-folder")));

  // A second run changes nothing.
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fs::read_symlink(links() / "review"), root() / "review");
}

TEST_F(ClaudeTeamSkills, TheUsersOwnEntriesAreNeverReplaced) {
  team_skill("real-folder");
  team_skill("own-link");
  write_file(links() / "real-folder" / "SKILL.md", "the user's");
  const fs::path elsewhere = home_.home() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, links() / "own-link");

  ASSERT_TRUE(ensure());
  EXPECT_EQ(read_file(links() / "real-folder" / "SKILL.md"), "the user's");
  EXPECT_FALSE(fs::is_symlink(links() / "real-folder"));
  EXPECT_EQ(fs::read_symlink(links() / "own-link"), elsewhere);
}

TEST_F(ClaudeTeamSkills, ALinkIntoTheRootThatLeadsElsewhereIsReplaced) {
  team_skill("a");
  team_skill("b");
  fs::create_directories(links());
  // The link points into the team root but at the wrong skill, so it counts as ours and is
  // corrected, unlike a link to a place outside.
  fs::create_directory_symlink(root() / "b", links() / "a");
  ASSERT_TRUE(ensure());
  EXPECT_EQ(fs::read_symlink(links() / "a"), root() / "a");
}

TEST_F(ClaudeTeamSkills, ARelativeLinkThatAlreadyLeadsToTheSkillIsKept) {
  team_skill("review");
  fs::create_directories(links());
  // A relative link is resolved from the folder holding it, so four steps up lead from skills
  // through .claude, ws and work to the home.
  const fs::path relative = fs::path("..") / ".." / ".." / ".." / ".agents" / "skills" / "review";
  fs::create_directory_symlink(relative, links() / "review");
  ASSERT_TRUE(fs::is_directory(links() / "review"));
  ASSERT_TRUE(ensure());
  // Compares the stored link text, so a link rewritten to the absolute path would fail even though
  // it leads to the same folder.
  EXPECT_EQ(fs::read_symlink(links() / "review"), relative);
}

TEST_F(ClaudeTeamSkills, LinksIntoTheRootWhoseSkillIsGoneArePruned) {
  team_skill("kept");
  team_skill("removed");
  ASSERT_TRUE(ensure());
  fs::remove_all(root() / "removed");
  // Neither of these two links names a direct child of the root that is a skill: one is the root
  // itself, the other lies a level below a skill. Both are pruned like the link of a deleted
  // skill.
  fs::create_directory_symlink(root(), links() / "whole-root");
  fs::create_directory_symlink(root() / "kept" / "deeper", links() / "deeper");

  ASSERT_TRUE(ensure());
  EXPECT_FALSE(fs::exists(fs::symlink_status(links() / "removed")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(links() / "whole-root")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(links() / "deeper")));
  EXPECT_TRUE(fs::is_symlink(links() / "kept"));
}

TEST_F(ClaudeTeamSkills, ARootThatIsTheWorkspacesFolderIsNotLinkedOntoItself) {
  fs::create_directories(workspace_ / ".claude");
  fs::create_directories(home_.home() / ".agents");
  team_skill("review");
  // The workspace's folder and the team root are now the same place, so a link made for "review"
  // would land on the skill's own folder and point at itself.
  fs::create_directory_symlink(root(), links());
  ASSERT_TRUE(ensure());
  EXPECT_FALSE(fs::is_symlink(root() / "review"));
  EXPECT_EQ(read_file(root() / "review" / "SKILL.md"), "---\nname: review\n---\n");
}

TEST(NormalizeLexical, ResolvesDotsByTextAlone) {
  // "." is dropped and ".." cancels the "b" before it, without asking the disk, so none of these
  // paths has to exist.
  EXPECT_EQ(normalize_lexical("/a/./b/../c"), fs::path("/a/c"));
  // With nothing before it to cancel, a leading ".." simply disappears, and at the root it stays
  // at the root.
  EXPECT_EQ(normalize_lexical("../x"), fs::path("x"));
  EXPECT_EQ(normalize_lexical("/.."), fs::path("/"));
  EXPECT_EQ(normalize_lexical("/a/b/"), fs::path("/a/b"));
}

}  // namespace
}  // namespace keshd::runtime::skills_bridge
