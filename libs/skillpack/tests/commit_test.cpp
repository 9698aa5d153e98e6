#include "quorval/skillpack/commit.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pack_fixture.hpp"
#include "quorval/skillpack/origin.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::skillpack::commit {
namespace {

namespace fs = std::filesystem;
using skillpack::testing::FailingFileOps;
using skillpack::testing::make_symlink;
using skillpack::testing::pin_times;
using skillpack::testing::read_text;
using skillpack::testing::snapshot;
using skillpack::testing::TreeSnapshot;
using skillpack::testing::write_file;

origin::SkillOrigin record(const fs::path& folder, const std::string& version,
                           const std::vector<std::string>& managed) {
  return origin::SkillOrigin{.version = 3,
                             .registry = "team",
                             .slug = "demo",
                             .installed_version = version,
                             .installed_at = 1,
                             .team_id = "t1",
                             .files = manifest::build_manifest_for(folder, managed).value()};
}

TreeSnapshot without_empty_folders(TreeSnapshot tree) {
  // Sorted order puts a folder's entries right after it; walking backwards
  // removes nested empty folders before their parents are looked at.
  for (auto it = tree.rbegin(); it != tree.rend();) {
    const auto next = it.base();  // the entry after *it in sorted order
    const bool has_children = next != tree.end() && next->first.starts_with(it->first + "/");
    if (it->second == "dir" && !has_children) {
      it = std::make_reverse_iterator(tree.erase(std::next(it).base()));
    } else {
      ++it;
    }
  }
  return tree;
}

// An installed pack (version 1, with a file and a link the user added) and
// a staged version 2 that changes, adds and drops files.
class CommitTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path live_ = home_.home() / "skills/demo";
  fs::path staged_ = home_.home() / "staging/demo";

  void install_old_pack() {
    write_file(live_ / "SKILL.md", "v1");
    write_file(live_ / "docs/guide.md", "guide v1");
    write_file(live_ / "scripts/run.sh", "run", 0755);
    write_file(live_ / "old-only/deep/file.md", "dropped in v2");
    write_file(live_ / "user-notes.md", "mine", 0600);
    make_symlink("SKILL.md", live_ / "user-link");
    pin_times(live_);
    ASSERT_TRUE(origin::write_origin(
        live_, record(live_, "1", {"SKILL.md", "docs/guide.md", "scripts/run.sh", "old-only/deep/file.md"})));
  }

  void stage_new_pack() {
    write_file(staged_ / "SKILL.md", "v2");
    write_file(staged_ / "docs/guide.md", "guide v2");
    write_file(staged_ / "scripts/run.sh", "run", 0755);
    write_file(staged_ / "new/added.md", "added in v2");
    pin_times(staged_);
    ASSERT_TRUE(origin::write_origin(
        staged_, record(staged_, "2", {"SKILL.md", "docs/guide.md", "scripts/run.sh", "new/added.md"})));
  }

  // Backup folders go to the temporary folder; none may be left behind.
  std::vector<fs::path> temp_leftovers() {
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
      left.push_back(entry.path());
    return left;
  }
};

TEST_F(CommitTest, StagedPackWithoutRecordIsRefusedAndNothingChanges) {
  install_old_pack();
  write_file(staged_ / "SKILL.md", "v2");
  const TreeSnapshot before = snapshot(live_);
  const auto committed = commit_staged_pack(live_, staged_);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(committed.error().message, "staged pack is missing origin.json; refusing to make it live");
  EXPECT_EQ(snapshot(live_), before);

  fs::create_directories(origin_file(staged_));  // a folder is no record either
  EXPECT_EQ(commit_staged_pack(live_, staged_).error().message, kMissingOriginText);
}

TEST_F(CommitTest, CommitOntoItselfIsRefused) {
  install_old_pack();
  const TreeSnapshot before = snapshot(live_);
  const auto committed = commit_staged_pack(live_, live_ / "." / "");
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, kCommitOntoItselfText);
  EXPECT_EQ(snapshot(live_), before);
}

TEST_F(CommitTest, UpdateSwapsManagedFilesKeepsUserFilesAndReplacesTheRecord) {
  install_old_pack();
  stage_new_pack();
  const TreeSnapshot staged_before = snapshot(staged_);
  ASSERT_TRUE(commit_staged_pack(live_, staged_).has_value());
  EXPECT_EQ(snapshot(live_), (TreeSnapshot{
                                 {".dunmire", "dir"},
                                 {".dunmire/origin.json", "file 644 " + read_text(origin_file(staged_))},
                                 {"SKILL.md", "file 644 v2"},
                                 {"docs", "dir"},
                                 {"docs/guide.md", "file 644 guide v2"},
                                 {"new", "dir"},
                                 {"new/added.md", "file 644 added in v2"},
                                 {"scripts", "dir"},
                                 {"scripts/run.sh", "file 755 run"},
                                 {"user-link", "link -> SKILL.md"},
                                 {"user-notes.md", "file 600 mine"},
                             }));
  EXPECT_EQ(snapshot(staged_), staged_before);
  EXPECT_EQ(origin::read_origin(live_)->installed_version, "2");
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST_F(CommitTest, FirstInstallCreatesTheFolder) {
  stage_new_pack();
  ASSERT_TRUE(commit_staged_pack(live_, staged_).has_value());
  EXPECT_EQ(read_text(live_ / "new/added.md"), "added in v2");
  EXPECT_EQ(origin::read_origin(live_), origin::read_origin(staged_));
}

// Whichever single step fails, the folder on disk is the old pack or, when
// the commit reports success, the new one; never a mix. The sweep moves the
// failure one step further each round until the commit no longer meets it.
TEST_F(CommitTest, EveryFailingStepLeavesTheOldPackOrTheNewOne) {
  TreeSnapshot old_pack;
  TreeSnapshot new_pack;
  {
    install_old_pack();
    stage_new_pack();
    old_pack = snapshot(live_);
    ASSERT_TRUE(commit_staged_pack(live_, staged_).has_value());
    new_pack = snapshot(live_);
    fs::remove_all(live_);
    fs::remove_all(staged_);
  }
  int rounds = 0;
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing step " + std::to_string(fail_at));
    install_old_pack();
    stage_new_pack();
    FailingFileOps ops(fail_at);
    const auto committed = commit_staged_pack(live_, staged_, ops);
    if (committed) {
      // Pruning emptied folders is best effort: a failed prune may leave one.
      EXPECT_EQ(without_empty_folders(snapshot(live_)), without_empty_folders(new_pack));
    } else {
      EXPECT_EQ(committed.error().message, "injected failure");
      EXPECT_EQ(snapshot(live_), old_pack);
    }
    // Only a failure to delete the backup itself may leave it behind.
    if (!committed || !ops.failed()) {
      EXPECT_TRUE(temp_leftovers().empty());
    }
    for (const fs::path& left : temp_leftovers())
      fs::remove_all(left);
    fs::remove_all(live_);
    fs::remove_all(staged_);
    ++rounds;
    if (!ops.failed()) break;
  }
  EXPECT_GT(rounds, 20);  // the sweep went through the backup, swap and record steps
}

TEST_F(CommitTest, FailedFirstInstallLeavesNoFolder) {
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("failing step " + std::to_string(fail_at));
    stage_new_pack();
    FailingFileOps ops(fail_at);
    const auto committed = commit_staged_pack(live_, staged_, ops);
    if (!ops.failed()) {
      ASSERT_TRUE(committed.has_value());
      break;
    }
    ASSERT_FALSE(committed.has_value());
    EXPECT_FALSE(fs::exists(fs::symlink_status(live_)));
    fs::remove_all(staged_);
  }
}

TEST_F(CommitTest, FailedRestoreReportsBothErrors) {
  install_old_pack();
  stage_new_pack();
  // The backup succeeds; from the swap's first step on everything fails,
  // the restore included.
  auto ops = FailingFileOps::from_create_directories(live_);
  const auto committed = commit_staged_pack(live_, staged_, ops);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().code, std::errc::io_error);
  EXPECT_EQ(committed.error().message, "commit failed (injected failure); restore failed (injected failure)");
}

// A real failure, no injection: the new pack needs a folder where the user
// keeps a file of the same name.
TEST_F(CommitTest, RealFailureMidSwapRestoresTheOldPack) {
  install_old_pack();
  write_file(live_ / "new", "the user's file named like the new folder");
  stage_new_pack();
  const TreeSnapshot before = snapshot(live_);
  const auto committed = commit_staged_pack(live_, staged_);
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(snapshot(live_), before);
  EXPECT_TRUE(temp_leftovers().empty());
}

TEST(CopyTree, CopiesFoldersAndRegularFilesWithModesAndSkipsLinks) {
  quorval::testing::TempHome home;
  const fs::path source = home.home() / "src";
  write_file(source / "a.sh", "a", 0700);
  write_file(source / "sub/b.md", "b", 0640);
  fs::create_directories(source / "empty");
  make_symlink("a.sh", source / "link");
  write_file(home.home() / "dst/a.sh", "old content, replaced");
  ASSERT_TRUE(copy_tree(source, home.home() / "dst").has_value());
  EXPECT_EQ(
      snapshot(home.home() / "dst"),
      (TreeSnapshot{{"a.sh", "file 700 a"}, {"empty", "dir"}, {"sub", "dir"}, {"sub/b.md", "file 640 b"}}));
  EXPECT_FALSE(copy_tree(home.home() / "missing", home.home() / "dst2").has_value());
}

}  // namespace
}  // namespace quorval::skillpack::commit
