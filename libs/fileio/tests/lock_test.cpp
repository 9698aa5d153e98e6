/*
 * Tests the file lock within one process: exclusive and shared holders, the lock file it creates,
 * and threads updating one counter. Each acquire stands for a separate holder, even in the same
 * thread, and the lock ends with its object. Attempts expected to be refused therefore turn
 * waiting off, as a waiting one would block the test.
 */
#include "quorval/fileio/lock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "files.hpp"
#include "quorval/fileio/atomic.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::fileio {
namespace {

namespace fs = std::filesystem;

class FileLockTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path lock_path_ = home_.home() / "daemon.toml.lock";
};

TEST_F(FileLockTest, HeldLockRefusesAnotherUntilReleased) {
  {
    auto held = FileLock::acquire(lock_path_);
    ASSERT_TRUE(held.has_value());
    auto second = FileLock::acquire(lock_path_, {.wait = false});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), std::errc::operation_would_block);
  }
  EXPECT_TRUE(FileLock::acquire(lock_path_, {.wait = false}).has_value());
}

TEST_F(FileLockTest, SharedLocksCoexistAndKeepAnExclusiveOut) {
  auto reader = FileLock::acquire(lock_path_, {.exclusive = false});
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(FileLock::acquire(lock_path_, {.exclusive = false, .wait = false}).has_value());
  EXPECT_FALSE(FileLock::acquire(lock_path_, {.wait = false}).has_value());
}

TEST_F(FileLockTest, CreatesAnOwnerOnlyLockFileAndNeverFollowsALink) {
  // The lock itself is gone after this statement, but its file stays and can be checked.
  ASSERT_TRUE(FileLock::acquire(lock_path_).has_value());
  EXPECT_EQ(test::mode_of(lock_path_), 0600u);

  const fs::path elsewhere = home_.home() / "elsewhere";
  const fs::path link = home_.home() / "link.lock";
  // The link's target does not exist, so an open that followed the link could create it; the last
  // check looks for that.
  fs::create_symlink(elsewhere, link);
  auto through_link = FileLock::acquire(link);
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().value(), ELOOP);
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Threads that each acquire the lock exclude each other like processes do.
TEST_F(FileLockTest, ReadModifyWriteAcrossThreadsLosesNothing) {
  const fs::path counter = home_.home() / "counter";
  ASSERT_TRUE(replace_file(counter, "0").has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        // Taken anew in each round and held to the round's end, so it covers both the read and the
        // write. Without it two threads could both read 41 and both write 42.
        auto lock = FileLock::acquire(lock_path_);
        if (!lock) return;
        auto text = read_file(counter);
        if (!text) return;
        (void)replace_file(counter, std::to_string(std::stoi(*text) + 1));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Four threads of 100 rounds each. A thread that stops early on an error also makes the sum fall
  // short.
  EXPECT_EQ(test::read_back(counter), "400");
}

}  // namespace
}  // namespace quorval::fileio
