// The inotify layer alone: what it reports, under which names, and that a
// disarmed folder goes quiet. Waits have deadlines; nothing is timed.

#include "runtime/refresh/fs_watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace fs = std::filesystem;
using test_files::write_file;

// The callback collects each reported path in a set under a mutex, because the tests read that set
// from their own thread while reports may still be coming in.
class FsWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = FsWatcher::create([this](std::vector<fs::path> paths) {
      const std::lock_guard lock(mutex_);
      for (fs::path& path : paths)
        seen_.insert(std::move(path));
      changed_.notify_all();
    });
    ASSERT_TRUE(created) << created.error();
    watcher_ = std::move(*created);
  }

  // The predicate is checked before the first wait, so a path reported earlier returns at once;
  // the full ten seconds pass only when the path does not arrive.
  bool saw(const fs::path& path) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.contains(path); });
  }
  // Looks without waiting, so false proves something only after saw() has returned true for a path
  // written later.
  bool seen_now(const fs::path& path) {
    const std::lock_guard lock(mutex_);
    return seen_.contains(path);
  }

  quorval::testing::TempHome env_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<fs::path> seen_;
  // Declared last and so destroyed first, while the set, the mutex and the condition variable its
  // callback uses still exist.
  std::unique_ptr<FsWatcher> watcher_;
};

TEST_F(FsWatcherTest, ArmingNeedsAnExistingFolder) {
  EXPECT_FALSE(watcher_->arm(env_.home() / "missing", true));
  write_file(env_.home() / "file", "x");
  EXPECT_FALSE(watcher_->arm(env_.home() / "file", false));
  EXPECT_FALSE(watcher_->disarm(env_.home()));
}

TEST_F(FsWatcherTest, ANonRecursiveFolderReportsItsOwnEntriesOnly) {
  const fs::path dir = env_.home() / "meta";
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(watcher_->arm(dir, false));
  // The deep file goes first: once own.json has been seen, a report for deep.json would already be
  // in the set.
  write_file(dir / "sub" / "deep.json", "{}");
  write_file(dir / "own.json", "{}");
  ASSERT_TRUE(saw(dir / "own.json"));
  EXPECT_FALSE(seen_now(dir / "sub" / "deep.json"));
}

// An inotify instance keeps one watch per inode, so both armed names lead to the same folder
// watch, and a single write has to come out under each name.
TEST_F(FsWatcherTest, ALinkedFolderIsReportedUnderEveryArmedName) {
  const fs::path real = env_.home() / "team" / "skills";
  fs::create_directories(real / "pack");
  fs::create_directories(env_.home() / "ws");
  fs::create_directory_symlink(env_.home() / "team", env_.home() / "ws" / "linked");
  const fs::path through_link = env_.home() / "ws" / "linked" / "skills";
  ASSERT_TRUE(watcher_->arm(through_link, true));
  ASSERT_TRUE(watcher_->arm(real, true));
  write_file(real / "pack" / "SKILL.md", "# s\n");
  EXPECT_TRUE(saw(real / "pack" / "SKILL.md"));
  EXPECT_TRUE(saw(through_link / "pack" / "SKILL.md"));
}

TEST_F(FsWatcherTest, ADisarmedFolderGoesQuiet) {
  const fs::path quiet = env_.home() / "quiet";
  const fs::path loud = env_.home() / "loud";
  fs::create_directories(quiet / "sub");
  fs::create_directories(loud);
  ASSERT_TRUE(watcher_->arm(quiet, true));
  ASSERT_TRUE(watcher_->arm(loud, true));
  ASSERT_TRUE(watcher_->disarm(quiet));
  write_file(quiet / "sub" / "a", "x");
  write_file(quiet / "b", "x");
  // Events arrive in order: once the later one is seen, the earlier ones
  // would have been too.
  write_file(loud / "sentinel", "x");
  ASSERT_TRUE(saw(loud / "sentinel"));
  EXPECT_FALSE(seen_now(quiet / "sub" / "a"));
  EXPECT_FALSE(seen_now(quiet / "b"));
}

TEST_F(FsWatcherTest, AFolderMovedOutOfTheTreeIsNoLongerReportedUnderItsOldName) {
  const fs::path tree = env_.home() / "tree";
  fs::create_directories(tree / "moving");
  fs::create_directories(env_.home() / "outside");
  ASSERT_TRUE(watcher_->arm(tree, true));
  // An inotify watch follows the folder and not its path, so writes in the moved folder would
  // still raise events under the old name unless the watcher lets go of it.
  fs::rename(tree / "moving", env_.home() / "outside" / "moved");
  // Waiting here puts the next write after the point where the move has been reported.
  ASSERT_TRUE(saw(tree / "moving"));
  write_file(env_.home() / "outside" / "moved" / "file", "x");
  write_file(tree / "sentinel", "x");
  ASSERT_TRUE(saw(tree / "sentinel"));
  EXPECT_FALSE(seen_now(tree / "moving" / "file"));
}

}  // namespace
}  // namespace keshd::runtime::refresh
