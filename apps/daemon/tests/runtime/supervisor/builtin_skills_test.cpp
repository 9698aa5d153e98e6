/*
 * Checks how the skills carried by the daemon are installed into a home's .agents/skills. Two
 * policies are exercised: written-once skills, which are left alone as long as something is there,
 * and the managed deploy-app, which is kept equal to the carried text. For the managed one, a
 * marker file holds the hash of the text last installed, and comparing file, marker and carried
 * text decides between updating, adding the marker and moving the folder to the backups first. The
 * remaining tests put links, a fifo or plain files where folders and files belong, and check that
 * nothing is written through them.
 */
#include "runtime/supervisor/builtin_skills.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "quorval/skillpack/manifest.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using test_files::read_file;
using test_files::write_file;

std::string sha(std::string_view text) {
  return quorval::skillpack::manifest::sha256_hex(text);
}

// Uses lstat, so for a link it gives the link's own number. Returns 0 when there is no such entry.
ino_t inode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

class BuiltinSkills : public ::testing::Test {
 protected:
  fs::path skills() const { return home_.home() / ".agents" / "skills"; }
  fs::path backups() const { return home_.home() / ".agents" / "skill-backups"; }
  fs::path deploy() const { return skills() / "deploy-app"; }

  PrepareResult<void> install(std::vector<BuiltinSkill> table) {
    return install_builtin_skills(home_.home(), table);
  }
  // The table keeps a view of the text, so the caller's string must live until the install
  // returns; the tests pass literals.
  PrepareResult<void> install_deploy(std::string_view text) { return install({{"deploy-app", text}}); }

  std::vector<fs::path> backup_entries() const {
    std::vector<fs::path> out;
    // With the error code a missing backups folder yields an empty list instead of an exception,
    // which the tests expecting no backup rely on.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(backups(), error))
      out.push_back(entry.path());
    return out;
  }

  quorval::testing::TempHome home_;
};

TEST(BuiltinSkillTable, CarriesTheFiveSkillsInInstallOrderWithTheirFrontMatterNames) {
  const std::vector<BuiltinSkill> table = builtin_skills();
  // The order is part of the contract: other checks here pick deploy-app as table[3], and a
  // failing skill keeps the ones after it from being installed.
  const std::array<std::string_view, 5> expected{"create-role", "app-auth", "app-actions", "deploy-app",
                                                 "open-computer-use"};
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].folder, expected[i]);
    EXPECT_TRUE(table[i].text.starts_with("---\n")) << table[i].folder;
    EXPECT_NE(table[i].text.find("name: " + std::string(expected[i]) + "\n"), std::string_view::npos)
        << table[i].folder;
  }
}

TEST_F(BuiltinSkills, AFirstRunWritesEverySkillAndTheManagedMarker) {
  const std::vector<BuiltinSkill> table = builtin_skills();
  ASSERT_TRUE(install(table));
  for (const BuiltinSkill& skill : table)
    EXPECT_EQ(read_file(skills() / skill.folder / "SKILL.md"), skill.text) << skill.folder;
  const std::string marker = read_file(deploy() / kManagedMarker);
  // A SHA-256 hash is 32 bytes, so 64 hex digits, and the exact size rules out a trailing newline.
  EXPECT_EQ(marker.size(), 64u);
  EXPECT_EQ(marker, sha(table[3].text));
  // The backups folder is made only when there is something to move into it.
  EXPECT_FALSE(fs::exists(backups()));
}

TEST_F(BuiltinSkills, AWrittenOnceSkillKeepsTheUsersEditsAndComesBackWhenDeleted) {
  const std::vector<BuiltinSkill> table{{"create-role", "carried v1"}};
  ASSERT_TRUE(install(table));
  const fs::path file = skills() / "create-role" / "SKILL.md";
  write_file(file, "my own role skill");
  // Newer carried text alone must not touch the file; for this skill the only question is whether
  // something is there.
  const std::vector<BuiltinSkill> newer{{"create-role", "carried v2"}};
  ASSERT_TRUE(install(newer));
  EXPECT_EQ(read_file(file), "my own role skill");

  // Deleting the file is how a user gets the current text: v2 arrives here, not the v1 first
  // installed.
  fs::remove(file);
  ASSERT_TRUE(install(newer));
  EXPECT_EQ(read_file(file), "carried v2");
}

TEST_F(BuiltinSkills, ANewerCarriedTextReplacesAnUnchangedManagedCopyWithoutABackup) {
  ASSERT_TRUE(install_deploy("deploy v1"));
  // The file still hashes to the v1 marker, so the user has not touched it and it may be
  // overwritten. The marker then moves on to the hash of v2.
  ASSERT_TRUE(install_deploy("deploy v2"));
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v2");
  EXPECT_EQ(read_file(deploy() / kManagedMarker), sha("deploy v2"));
  EXPECT_TRUE(backup_entries().empty());
}

TEST_F(BuiltinSkills, AUserEditedManagedCopyIsMovedToTheBackupsBeforeAFreshInstall) {
  ASSERT_TRUE(install_deploy("deploy v1"));
  // The file no longer matches its marker, which is what marks it as edited. The carried text
  // stays at v1, so the edit alone triggers the backup.
  write_file(deploy() / "SKILL.md", "edited by the user");
  write_file(deploy() / "notes.md", "extra file of the user");
  testing::LogCapture logs;

  ASSERT_TRUE(install_deploy("deploy v1"));
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v1");
  EXPECT_EQ(read_file(deploy() / kManagedMarker), sha("deploy v1"));
  // The whole folder is moved, not just SKILL.md, so the user's extra file leaves with it and
  // turns up in the backup.
  EXPECT_FALSE(fs::exists(deploy() / "notes.md"));

  const std::vector<fs::path> saved = backup_entries();
  ASSERT_EQ(saved.size(), 1u);
  const std::string name = saved[0].filename().string();
  EXPECT_TRUE(name.starts_with("deploy-app-")) << name;
  // The prefix has 11 characters and the suffix 36, so the name is 47 long.
  EXPECT_EQ(name.size(), std::string("deploy-app-").size() + 36) << name;
  EXPECT_EQ(read_file(saved[0] / "SKILL.md"), "edited by the user");
  EXPECT_EQ(read_file(saved[0] / "notes.md"), "extra file of the user");
  EXPECT_EQ(logs.count("preserved conflicting deploy-app skill before installing bundled copy backup="), 1);
}

TEST_F(BuiltinSkills, ACopyEqualToTheCarriedTextWithoutMarkerOnlyGetsTheMarker) {
  write_file(deploy() / "SKILL.md", "deploy v1");
  // Remembered to show that the file itself is kept: replacing it with a newly written file would
  // normally give another inode, even with equal text.
  const ino_t before = inode_of(deploy() / "SKILL.md");
  ASSERT_TRUE(install_deploy("deploy v1"));
  EXPECT_EQ(inode_of(deploy() / "SKILL.md"), before);
  EXPECT_EQ(read_file(deploy() / kManagedMarker), sha("deploy v1"));
  EXPECT_TRUE(backup_entries().empty());
}

TEST_F(BuiltinSkills, AnInstallCutShortBeforeItsMarkerIsCompletedWithoutABackup) {
  ASSERT_TRUE(install_deploy("deploy v1"));
  // The text of v2 landed, its marker did not.
  write_file(deploy() / "SKILL.md", "deploy v2");
  // The marker still holds the hash of v1 while the file is v2, which looks like an edit.
  // Comparing with the carried text first avoids a needless backup: they are equal, so only the
  // marker is written.
  ASSERT_TRUE(install_deploy("deploy v2"));
  EXPECT_EQ(read_file(deploy() / kManagedMarker), sha("deploy v2"));
  EXPECT_TRUE(backup_entries().empty());
}

TEST_F(BuiltinSkills, AManagedCopyWithoutMarkerIsTreatedAsTheUsers) {
  // There is no marker to vouch for the text and it differs from the carried one, so it has to be
  // taken for the user's work and saved.
  write_file(deploy() / "SKILL.md", "older text, marker lost");
  ASSERT_TRUE(install_deploy("deploy v1"));
  EXPECT_EQ(backup_entries().size(), 1u);
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v1");
}

TEST_F(BuiltinSkills, AManagedFolderThatIsALinkIsBackedUpAsALinkAndItsTargetIsLeftAlone) {
  const fs::path elsewhere = home_.home() / "my-deploy";
  write_file(elsewhere / "SKILL.md", "deploy v1");
  // Text and marker behind the link agree, so through the link this would look like an unchanged
  // managed copy. Being a link is enough to send it to the backups.
  write_file(elsewhere / kManagedMarker, sha("deploy v1"));
  fs::create_directories(skills());
  fs::create_directory_symlink(elsewhere, deploy());

  ASSERT_TRUE(install_deploy("deploy v2"));
  EXPECT_FALSE(fs::is_symlink(deploy()));
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v2");
  const std::vector<fs::path> saved = backup_entries();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(fs::is_symlink(saved[0]));
  // Still v1: the update went into a new real folder and not through the link.
  EXPECT_EQ(read_file(elsewhere / "SKILL.md"), "deploy v1");
}

TEST_F(BuiltinSkills, ALinkPlantedAtAWrittenOnceSkillFileIsNeverWrittenThrough) {
  // The file name does not exist but its folder does, so a write through the link would succeed
  // and create it.
  const fs::path outside = home_.home() / "outside" / "victim.md";
  fs::create_directories(skills() / "create-role");
  fs::create_directories(outside.parent_path());
  // Dangling: the file it names does not exist yet.
  fs::create_symlink(outside, skills() / "create-role" / "SKILL.md");

  ASSERT_TRUE(install({{"create-role", "carried"}}));
  EXPECT_FALSE(fs::exists(outside));
  // A dangling link still counts as something being there, so the skill is neither written nor the
  // link replaced. A check that follows links would take the file for missing.
  EXPECT_TRUE(fs::is_symlink(skills() / "create-role" / "SKILL.md"));
}

TEST_F(BuiltinSkills, ALinkPlantedAtAWrittenOnceSkillFolderIsNeverWrittenThrough) {
  const fs::path outside = home_.home() / "outside";
  fs::create_directories(outside);
  fs::create_directories(skills());
  // Here the folder is the link. The install still succeeds, it just skips this skill.
  fs::create_directory_symlink(outside, skills() / "app-auth");

  ASSERT_TRUE(install({{"app-auth", "carried"}}));
  EXPECT_FALSE(fs::exists(outside / "SKILL.md"));
}

TEST_F(BuiltinSkills, ALinkPlantedAtTheManagedSkillFileIsNotFollowed) {
  const fs::path outside = home_.home() / "outside.md";
  // Holds the very text the v1 marker was made from, so a hash read through the link would match
  // and the copy would pass for unchanged.
  write_file(outside, "deploy v1");
  ASSERT_TRUE(install_deploy("deploy v1"));
  fs::remove(deploy() / "SKILL.md");
  fs::create_symlink(outside, deploy() / "SKILL.md");

  ASSERT_TRUE(install_deploy("deploy v2"));
  EXPECT_EQ(read_file(outside), "deploy v1");
  // The folder holding the link is moved to the backups and a real file is written in its place.
  EXPECT_EQ(backup_entries().size(), 1u);
  EXPECT_FALSE(fs::is_symlink(deploy() / "SKILL.md"));
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v2");
}

TEST_F(BuiltinSkills, AFifoAsTheManagedSkillFileIsBackedUpWithoutBlocking) {
  fs::create_directories(deploy());
  // Opening a fifo for reading normally waits for a writer, and none ever comes here, so the type
  // has to be dealt with before or while opening; otherwise the test would hang.
  ASSERT_EQ(::mkfifo((deploy() / "SKILL.md").c_str(), 0600), 0);
  ASSERT_TRUE(install_deploy("deploy v1"));
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "deploy v1");
  EXPECT_EQ(backup_entries().size(), 1u);
}

TEST_F(BuiltinSkills, ABackupFolderThatIsALinkIsRefusedAndTheUsersCopyStays) {
  const fs::path outside = home_.home() / "outside";
  fs::create_directories(outside);
  // Differs from the carried text and has no marker, so the install needs a backup before it can
  // go on.
  write_file(deploy() / "SKILL.md", "the user's own");
  fs::create_directory_symlink(outside, backups());

  auto installed = install_deploy("deploy v1");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), WorkspaceControlError::Kind::Io);
  // The order matters: the old copy is not given up until the backup has worked, so a refusal
  // leaves it where it was.
  EXPECT_EQ(read_file(deploy() / "SKILL.md"), "the user's own");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(BuiltinSkills, ASkillsFolderLeadingOutOfTheHomeIsRefusedAndNothingIsWritten) {
  // A sibling of the home, so the link below leads out of it altogether.
  const fs::path outside = home_.home().parent_path() / "outside-home";
  fs::create_directories(outside);
  fs::create_directories(home_.home() / ".agents");
  fs::create_directory_symlink(outside, skills());

  auto installed = install(builtin_skills());
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().kind(), WorkspaceControlError::Kind::Io);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(BuiltinSkills, AFileWhereASkillFolderBelongsEndsTheRunAfterTheSkillsBeforeIt) {
  write_file(skills() / "app-auth", "not a folder");
  // The blocked skill sits in the middle, so one table shows what happens both before and after
  // the failure.
  const std::vector<BuiltinSkill> table{
      {"create-role", "one"}, {"app-auth", "two"}, {"app-actions", "three"}};
  auto installed = install(table);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().display(), "io error: File exists (os error 17)");
  // Skills installed before the failure stay; the run is not rolled back.
  EXPECT_EQ(read_file(skills() / "create-role" / "SKILL.md"), "one");
  EXPECT_FALSE(fs::exists(skills() / "app-actions"));
}

TEST_F(BuiltinSkills, LegacyFoldersAreRemovedButALegacyLinkIsNotFollowed) {
  write_file(skills() / "macos-control" / "SKILL.md", "old");
  const fs::path kept = home_.home() / "kept";
  write_file(kept / "file", "kept");
  fs::create_directory_symlink(kept, skills() / "windows-control");

  // Even an empty table clears the old folders, so the clean-up does not depend on which skills
  // are carried.
  ASSERT_TRUE(install({}));
  EXPECT_FALSE(fs::exists(skills() / "macos-control"));
  // Deleting through the link would have emptied the folder it points to.
  EXPECT_EQ(read_file(kept / "file"), "kept");
}

}  // namespace
}  // namespace keshd::runtime::supervisor
