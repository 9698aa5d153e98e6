/*
 * Exercises replacing and removing an installed skill pack on a real file tree. The tests lay out
 * a live folder and, for swaps, a staged one, pass the previous manifest, then compare what is
 * left on disk. The manifest decides ownership: a listed path may be deleted when the new pack
 * drops it, and an unlisted one belongs to the user unless the new pack has a file at that path.
 * Several tests place files outside the skill folder and check that neither ".." steps nor links
 * lead a write or a deletion to them.
 */
#include "quorval/skillpack/swap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::swap {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;
using skillpack::testing::make_symlink;
using skillpack::testing::read_text;
using skillpack::testing::snapshot;
using skillpack::testing::TreeSnapshot;
using skillpack::testing::write_file;

// Gives each test a home of its own with three sibling paths. None of the folders exists until a
// test writes into it, and home_ must stay first because the paths are built from it.
class SwapTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path live_ = home_.home() / "skills/demo";
  fs::path staged_ = home_.home() / "staged";
  fs::path outside_ = home_.home() / "outside";

  // Call this while the listed files are still in place, so before the swap or removal that uses
  // the result. A failed build throws from value() and so fails the test.
  Manifest manifest_of(const fs::path& root, const std::vector<std::string>& paths) {
    return manifest::build_manifest_for(root, paths).value();
  }
};

TEST_F(SwapTest, CopiesTheNewPackAndDeletesWhatOnlyTheOldOneHad) {
  write_file(live_ / "SKILL.md", "old");
  write_file(live_ / "old/deep/gone.md", "old");
  write_file(live_ / "old/kept-by-user.md", "mine");
  write_file(live_ / "notes.md", "mine");
  // Leaves out kept-by-user.md and notes.md, which makes them the user's files.
  const Manifest previous = manifest_of(live_, {"SKILL.md", "old/deep/gone.md"});

  write_file(staged_ / "SKILL.md", "new");
  write_file(staged_ / "bin/run.sh", "run", 0750);
  write_file(staged_ / "ignored.log", "x");
  write_file(staged_ / ".quorvalignore", "*.log\n");
  write_file(staged_ / ".dunmire/origin.json", "{}");
  make_symlink("SKILL.md", staged_ / "link");

  ASSERT_TRUE(swap_managed_files(live_, staged_, previous).has_value());
  // ignored.log is held back by the pack's own ignore file, which is itself copied; the metadata
  // folder and the link do not arrive either. old/deep is pruned once gone.md is deleted, but old
  // stays because it still holds a user file.
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{
                                 {".quorvalignore", "file 644 *.log\n"},
                                 {"SKILL.md", "file 644 new"},
                                 {"bin", "dir"},
                                 {"bin/run.sh", "file 750 run"},
                                 {"notes.md", "file 644 mine"},
                                 {"old", "dir"},
                                 {"old/kept-by-user.md", "file 644 mine"},
                             }));
}

TEST_F(SwapTest, EmptiedFoldersArePrunedUpToButNotIncludingTheSkillFolder) {
  write_file(live_ / "a/b/c/only.md", "x");
  write_file(staged_ / "SKILL.md", "new");
  fs::create_directories(staged_);
  // Deleting only.md empties c, then b, then a, so all three folders go.
  ASSERT_TRUE(swap_managed_files(live_, staged_, manifest_of(live_, {"a/b/c/only.md"})).has_value());
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{{"SKILL.md", "file 644 new"}}));

  // Without anything to copy the skill folder itself stays, even empty.
  write_file(live_ / "x/y.md", "x");
  // The next manifest lists only x/y.md, so this file would count as the user's and keep the
  // folder from ending up empty.
  fs::remove(live_ / "SKILL.md");
  fs::remove_all(staged_);
  fs::create_directories(staged_);
  ASSERT_TRUE(swap_managed_files(live_, staged_, manifest_of(live_, {"x/y.md"})).has_value());
  EXPECT_TRUE(fs::is_directory(live_));
  EXPECT_TRUE(fs::is_empty(live_));
}

TEST_F(SwapTest, WhatStandsWhereTheNewPackHasAFileIsReplaced) {
  write_file(outside_ / "target.md", "outside");
  write_file(live_ / "docs/x.md", "a folder in the way");
  make_symlink(outside_ / "target.md", live_ / "link.md");
  write_file(live_ / "user.md", "user file at a pack path");
  write_file(staged_ / "docs", "file now");
  write_file(staged_ / "link.md", "pack file");
  write_file(staged_ / "user.md", "pack version");

  // With no previous manifest nothing counts as managed, yet a file of the new pack still wins its
  // exact path, even over a whole folder or a user's file.
  ASSERT_TRUE(swap_managed_files(live_, staged_, std::nullopt).has_value());
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{{"docs", "file 644 file now"},
                                           {"link.md", "file 644 pack file"},
                                           {"user.md", "file 644 pack version"}}));
  // The link itself was replaced; writing through it would have changed this file.
  EXPECT_EQ(read_text(outside_ / "target.md"), "outside");
}

TEST_F(SwapTest, OldManagedFileMakesRoomForAFolderOfTheSameName) {
  write_file(live_ / "docs", "docs used to be a file");
  write_file(staged_ / "docs/guide.md", "now a folder");
  // Listing docs in the manifest is what permits its removal. It has to be gone before
  // docs/guide.md can be created.
  ASSERT_TRUE(swap_managed_files(live_, staged_, manifest_of(live_, {"docs"})).has_value());
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{{"docs", "dir"}, {"docs/guide.md", "file 644 now a folder"}}));
}

TEST_F(SwapTest, UserFileWhereTheNewPackNeedsAFolderStopsTheSwap) {
  write_file(live_ / "docs", "the user's own file");
  write_file(staged_ / "docs/guide.md", "x");
  // Same layout as the test above but without a manifest, so docs is the user's and the swap
  // reports an error instead of deleting it.
  const auto swapped = swap_managed_files(live_, staged_, std::nullopt);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(read_text(live_ / "docs"), "the user's own file");
}

TEST_F(SwapTest, DroppedPathsTheUserTurnedIntoFoldersOrLinksStay) {
  write_file(outside_ / "keep.md", "outside");
  fs::create_directories(live_ / "was-file");
  write_file(live_ / "was-file/inner.md", "user");
  make_symlink(outside_ / "keep.md", live_ / "was-link");
  fs::create_directories(staged_);
  // gone.md was never on disk: a dropped path that is already missing is no error.
  Manifest previous = {{"was-file", {}}, {"was-link", {}}, {"gone.md", {}}};
  ASSERT_TRUE(swap_managed_files(live_, staged_, previous).has_value());
  EXPECT_TRUE(fs::exists(live_ / "was-file/inner.md"));
  EXPECT_TRUE(fs::is_symlink(live_ / "was-link"));
  EXPECT_EQ(read_text(outside_ / "keep.md"), "outside");
}

TEST_F(SwapTest, SameFileOnBothSidesIsSkipped) {
  write_file(live_ / "SKILL.md", "same");
  // Opening the target for writing before reading the source would empty the file here, as both
  // are the same one.
  ASSERT_TRUE(swap_managed_files(live_, live_, std::nullopt).has_value());
  EXPECT_EQ(read_text(live_ / "SKILL.md"), "same");
}

// Manifest paths come from origin.json on disk; none may reach outside.
TEST_F(SwapTest, PreviousManifestPathsOutsideTheFolderAreRefused) {
  write_file(outside_ / "victim.txt", "keep me");
  write_file(home_.home() / "skills/victim.txt", "keep me too");
  make_symlink(outside_, live_ / "escape");
  fs::create_directories(staged_);
  // The live folder is skills/demo, so the first two entries both resolve to skills/victim.txt.
  // The third is absolute, and the last reaches the outside folder through the escape link. Such
  // entries are skipped and the swap still succeeds.
  const Manifest previous = {{"../victim.txt", {}},
                             {"sub/../../victim.txt", {}},
                             {(outside_ / "victim.txt").string(), {}},
                             {"escape/victim.txt", {}}};
  ASSERT_TRUE(swap_managed_files(live_, staged_, previous).has_value());
  EXPECT_EQ(read_text(outside_ / "victim.txt"), "keep me");
  EXPECT_EQ(read_text(home_.home() / "skills/victim.txt"), "keep me too");
}

TEST_F(SwapTest, NewFilesAreNeverWrittenThroughALinkedFolder) {
  fs::create_directories(outside_);
  make_symlink(outside_, live_ / "docs");
  write_file(staged_ / "docs/guide.md", "x");
  const auto swapped = swap_managed_files(live_, staged_, std::nullopt);
  // A link at a file's own path is replaced, but a link standing in for a parent folder stops the
  // swap.
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().message, "refusing to write docs/guide.md outside the skill folder");
  EXPECT_FALSE(fs::exists(outside_ / "guide.md"));
}

TEST_F(SwapTest, StagedNameThatTurnsIntoParentStepsIsRefused) {
  // "..\x" is an ordinary name here, but its manifest path is "../x".
  write_file(staged_ / "..\\escaped.md", "x");
  const auto swapped = swap_managed_files(live_, staged_, std::nullopt);
  ASSERT_FALSE(swapped.has_value());
  // This is where "../escaped.md" would land, counted from skills/demo.
  EXPECT_FALSE(fs::exists(home_.home() / "skills/escaped.md"));
}

// Reuses the swap fixture under a suite name of its own.
class RemoveTest : public SwapTest {};

TEST_F(RemoveTest, MissingFolderIsAlreadyRemoved) {
  // True means that the folder is gone afterwards, whether or not this call removed it. Comparing
  // with true also fails on an error result.
  EXPECT_EQ(remove_managed_files(live_, std::nullopt), true);
  EXPECT_EQ(remove_managed_files(live_, Manifest{}), true);
}

TEST_F(RemoveTest, RemovesManagedFilesAndMetadataAndThenTheFolder) {
  write_file(live_ / "SKILL.md", "x");
  write_file(live_ / "a/b.md", "x");
  write_file(live_ / ".dunmire/origin.json", "{}");
  // The metadata folder is not in the manifest but is removed as well; otherwise it would keep the
  // skill folder alive.
  EXPECT_EQ(remove_managed_files(live_, manifest_of(live_, {"SKILL.md", "a/b.md"})), true);
  EXPECT_FALSE(fs::exists(live_));
  // The parent is now empty, yet pruning must not climb above the skill folder.
  EXPECT_TRUE(fs::is_directory(live_.parent_path()));
}

TEST_F(RemoveTest, FilesTheUserAddedKeepTheFolder) {
  write_file(live_ / "SKILL.md", "x");
  write_file(live_ / "a/b.md", "x");
  write_file(live_ / "a/mine.md", "mine");
  write_file(live_ / ".dunmire/origin.json", "{}");
  // False is no error: the managed files and metadata are gone, but mine.md keeps a and the skill
  // folder in place.
  EXPECT_EQ(remove_managed_files(live_, manifest_of(live_, {"SKILL.md", "a/b.md"})), false);
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{{"a", "dir"}, {"a/mine.md", "file 644 mine"}}));
}

TEST_F(RemoveTest, RefusedPathsAreLeftAlone) {
  write_file(outside_ / "victim.txt", "keep me");
  make_symlink(outside_, live_ / "escape");
  write_file(live_ / "SKILL.md", "x");
  // Both refused entries lead to the same outside file, one by parent steps and one through the
  // link. They do not stop SKILL.md from being removed.
  const Manifest manifest = {{"SKILL.md", {}}, {"../../outside/victim.txt", {}}, {"escape/victim.txt", {}}};
  EXPECT_EQ(remove_managed_files(live_, manifest), false);  // the link stays
  EXPECT_EQ(read_text(outside_ / "victim.txt"), "keep me");
  EXPECT_FALSE(fs::exists(live_ / "SKILL.md"));
}

// Without a manifest nothing tells the install's files from the user's.
TEST_F(RemoveTest, WithoutAManifestOnlyAnEmptyInstallIsRemoved) {
  write_file(live_ / ".dunmire/origin.json", "{}");
  // Metadata alone still counts as an empty install.
  EXPECT_EQ(remove_managed_files(live_, std::nullopt), true);
  EXPECT_FALSE(fs::exists(live_));

  write_file(live_ / "SKILL.md", "x");
  write_file(live_ / ".dunmire/origin.json", "{}");
  const TreeSnapshot before = snapshot(live_);
  const auto refused = remove_managed_files(live_, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, std::errc::operation_not_permitted);
  // The refusal has to come before the first deletion, so the tree is unchanged.
  EXPECT_EQ(snapshot(live_), before);
}

TEST(PruneEmptyAncestors, StopsAtTheSkillFolderAndAtTheFirstNonEmptyFolder) {
  quorval::testing::TempHome home;
  const fs::path skill = home.home() / "skill";
  fs::create_directories(skill / "a/b/c");
  write_file(skill / "a/keep.md", "");
  // Removes c and then b, and stops at a because of keep.md.
  prune_empty_ancestors(skill, skill / "a/b/c");
  EXPECT_FALSE(fs::exists(skill / "a/b"));
  EXPECT_TRUE(fs::exists(skill / "a/keep.md"));

  fs::create_directories(skill / "x");
  // The trailing slash must not hide that x is a direct child of the skill folder.
  prune_empty_ancestors(skill, skill / "x/");
  EXPECT_FALSE(fs::exists(skill / "x"));
  prune_empty_ancestors(skill / "a", skill);  // not inside: nothing happens
  prune_empty_ancestors(skill, skill);
  EXPECT_TRUE(fs::exists(skill));
}

}  // namespace
}  // namespace quorval::skillpack::swap
