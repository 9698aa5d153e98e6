// The file work behind role and skill editing: canonical containment, a
// walk that never follows a link, whole-file replacement and removal that
// stays inside the folder it was given.

#include "workspace/roles_skills/confined_fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "fakes/files.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;
namespace fault = quorval::fileio::fault;

// Runs the folder operations against real directories, links and a FIFO in a temporary home. Tests
// that touch a folder's contents first open it with confined::open_dir, then pass the held
// descriptor to replace_file_in, holds_marker or remove_entry, and finally look at the disk by
// path. The text "outside" under outside_ is the sentinel: a test that plants a link to it expects
// it unchanged afterwards. Paths given to open_dir start from fs::canonical(ws_), because the walk
// refuses links and the temporary directory may itself be reached through one.
class ConfinedFs : public ::testing::Test {
 protected:
  // Must stay the first member: ws_ and outside_ are initialised from it in declaration order.
  quorval::testing::TempHome home_;
  const fs::path ws_ = home_.home() / "ws";
  const fs::path outside_ = home_.home().parent_path() / "outside";

  void SetUp() override {
    fs::create_directories(ws_);
    test_files::write_file(outside_ / "keep/SKILL.md", "outside");
  }
};

TEST_F(ConfinedFs, CanonicalResolvesLinksAndKeepsAMissingTail) {
  fs::create_symlink(outside_, ws_ / "out");
  // The link out is resolved first, then the missing part is folded as text: new/../x becomes x
  // below outside/keep, although new does not exist.
  EXPECT_EQ(confined::canonical(ws_ / "out/keep/new/../x"), fs::canonical(outside_) / "keep/x");
  EXPECT_EQ(confined::canonical(ws_ / "missing/a/"), fs::canonical(ws_) / "missing/a");
  // The explicit length of 8 keeps the NUL byte in the string; without it the path would end at
  // "/tmp/a" and be a valid one.
  EXPECT_FALSE(confined::canonical(fs::path(std::string("/tmp/a\0b", 8))).has_value());

  const std::vector<fs::path> roots{fs::canonical(ws_)};
  EXPECT_TRUE(confined::within_any(*confined::canonical(ws_ / "a/b"), roots));
  // As text this path lies below ws_, but its canonical form is below outside_, so containment has
  // to be asked of the canonical path.
  EXPECT_FALSE(confined::within_any(*confined::canonical(ws_ / "out/keep"), roots));
}

TEST_F(ConfinedFs, WalkRefusesALinkAnywhereOnTheWay) {
  fs::create_directories(ws_ / "real/sub");
  fs::create_symlink(ws_ / "real", ws_ / "alias");
  EXPECT_TRUE(confined::open_dir(fs::canonical(ws_) / "real/sub", false).has_value());
  // Only the ws_ prefix is made canonical; running the whole path through fs::canonical would
  // resolve alias and leave no link to refuse.
  auto through_link = confined::open_dir(fs::canonical(ws_) / "alias/sub", true);
  ASSERT_FALSE(through_link.has_value());
  // Opening a link as a directory without following it can report either error, depending on the
  // platform and flags, so both count as a refusal.
  EXPECT_TRUE(through_link.error() == std::errc::too_many_symbolic_link_levels ||
              through_link.error() == std::errc::not_a_directory);
  // Nothing was created behind the link.
  EXPECT_EQ(test_files::listing(ws_ / "real/sub"), "");
}

TEST_F(ConfinedFs, WalkCreatesMissingFolders) {
  auto dir = confined::open_dir(fs::canonical(ws_) / "a/b/c", true);
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(fs::is_directory(ws_ / "a/b/c"));
  // With false as the second argument a missing folder is an error, and not even the first missing
  // level, x, may be left behind.
  EXPECT_FALSE(confined::open_dir(fs::canonical(ws_) / "x/y", false).has_value());
  EXPECT_FALSE(fs::exists(ws_ / "x"));
}

TEST_F(ConfinedFs, ReplaceWritesANewFileNeverThroughTheOldOne) {
  fs::create_directories(ws_ / "skill");
  // A hard link shares the old file's inode: a truncating write would change it too.
  test_files::write_file(ws_ / "skill/SKILL.md", "old");
  // The twin keeps the old inode reachable after the replacement, so its text tells a new file
  // from a rewritten one.
  fs::create_hard_link(ws_ / "skill/SKILL.md", ws_ / "twin");
  // A planted link at the name is replaced, its target left alone.
  test_files::write_file(ws_ / "skill2/.keep", "");
  fs::create_symlink(outside_ / "keep/SKILL.md", ws_ / "skill2/SKILL.md");

  for (const char* folder : {"skill", "skill2"}) {
    auto dir = confined::open_dir(fs::canonical(ws_) / folder, false);
    ASSERT_TRUE(dir.has_value());
    ASSERT_TRUE(confined::replace_file_in(dir->get(), "SKILL.md", "new").has_value());
    EXPECT_EQ(test_files::read_file(ws_ / folder / "SKILL.md"), "new");
    EXPECT_FALSE(fs::is_symlink(ws_ / folder / "SKILL.md"));
    // A replacement is a new inode and does not inherit the old file's mode, so the mode has to be
    // set as part of the replacement.
    EXPECT_EQ(test_files::mode_of(ws_ / folder / "SKILL.md"), 0644u);
  }
  EXPECT_EQ(test_files::read_file(ws_ / "twin"), "old");
  EXPECT_EQ(test_files::read_file(outside_ / "keep/SKILL.md"), "outside");
  EXPECT_EQ(test_files::listing(ws_ / "skill"), "SKILL.md");  // no temporary file left
}

TEST_F(ConfinedFs, ReplaceLandsInTheFolderHeldEvenAfterItMoved) {
  fs::create_directories(ws_ / "skill");
  auto dir = confined::open_dir(fs::canonical(ws_) / "skill", false);
  ASSERT_TRUE(dir.has_value());
  // The checked folder is renamed away and a link to the outside put in its place.
  fs::rename(ws_ / "skill", ws_ / "moved");
  fs::create_symlink(outside_ / "keep", ws_ / "skill");
  // The descriptor stays bound to the folder itself, not its name, so the write lands in moved.
  // Opening ws_/skill again by path would go through the new link to outside/keep.
  ASSERT_TRUE(confined::replace_file_in(dir->get(), "SKILL.md", "new").has_value());
  EXPECT_EQ(test_files::read_file(ws_ / "moved/SKILL.md"), "new");
  EXPECT_EQ(test_files::read_file(outside_ / "keep/SKILL.md"), "outside");
}

TEST_F(ConfinedFs, HoldsMarkerFollowsLinksToTellAFolderApart) {
  test_files::write_file(ws_ / "skill/SKILL.md", "x");
  fs::create_directories(ws_ / "plain");
  fs::create_directories(ws_ / "fifo");
  // Opening a FIFO for reading normally waits for a writer, so a marker check that did this would
  // hang here. Only a regular file may count as the marker.
  ASSERT_EQ(::mkfifo((ws_ / "fifo/SKILL.md").c_str(), 0600), 0);
  fs::create_symlink(ws_ / "skill", ws_ / "linked");
  auto dir = confined::open_dir(fs::canonical(ws_), false);
  ASSERT_TRUE(dir.has_value());
  EXPECT_TRUE(confined::holds_marker(dir->get(), "skill", "SKILL.md"));
  EXPECT_TRUE(confined::holds_marker(dir->get(), "linked", "SKILL.md"));
  EXPECT_FALSE(confined::holds_marker(dir->get(), "plain", "SKILL.md"));
  EXPECT_FALSE(confined::holds_marker(dir->get(), "fifo", "SKILL.md"));
  EXPECT_FALSE(confined::holds_marker(dir->get(), "missing", "SKILL.md"));
}

TEST_F(ConfinedFs, RemoveNeverFollowsALinkInsideTheTree) {
  test_files::write_file(ws_ / "skill/SKILL.md", "x");
  test_files::write_file(ws_ / "skill/deep/er/file", "x");
  // One link to a whole folder and one to a single file: the removal must unlink both as entries
  // and descend into neither.
  fs::create_symlink(outside_, ws_ / "skill/deep/out");
  fs::create_symlink(outside_ / "keep/SKILL.md", ws_ / "skill/file-link");
  auto dir = confined::open_dir(fs::canonical(ws_), false);
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(confined::remove_entry(dir->get(), "skill").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / "skill")));
  EXPECT_EQ(test_files::read_file(outside_ / "keep/SKILL.md"), "outside");
}

TEST_F(ConfinedFs, RemovingALinkKeepsItsTarget) {
  fs::create_symlink(outside_ / "keep", ws_ / "skill");
  auto dir = confined::open_dir(fs::canonical(ws_), false);
  ASSERT_TRUE(dir.has_value());
  ASSERT_TRUE(confined::remove_entry(dir->get(), "skill").has_value());
  // symlink_status looks at the link itself. Plain fs::exists follows it, and would also say false
  // for a link left dangling after its target was wrongly deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws_ / "skill")));
  EXPECT_EQ(test_files::read_file(outside_ / "keep/SKILL.md"), "outside");
}

// The removal's second open, of skill/locked, is refused as for a folder
// without rights; through the file library's seam, so that it holds for
// root, who opens every folder, too.
TEST_F(ConfinedFs, RemoveReportsTheFailureAndStops) {
  test_files::write_file(ws_ / "skill/locked/file", "x");
  auto dir = confined::open_dir(fs::canonical(ws_), false);
  ASSERT_TRUE(dir.has_value());
  // Armed after ws_ is open, so that open is not counted: the first counted open is skill, the
  // second skill/locked.
  const fault::ScopedFault refused(fault::Call::Open, EACCES, 2);
  auto removed = confined::remove_entry(dir->get(), "skill");
  // Proves the planted failure was reached; otherwise the error checked below could come from
  // somewhere else.
  EXPECT_TRUE(refused.fired());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), std::errc::permission_denied);
  EXPECT_TRUE(fs::exists(ws_ / "skill/locked/file"));
}

}  // namespace
}  // namespace keshd::workspace::roles_skills
