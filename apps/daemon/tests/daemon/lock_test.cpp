#include "daemon/lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

using namespace std::chrono_literals;
using test_files::after_umask;
using test_files::mode_of;
using test_files::read_file;
using test_files::write_file;

TEST(LockWaitTest, ReadsTheVariableWithinItsBounds) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {std::nullopt, 10s},
      {"", 10s},
      {"   ", 10s},
      {" 5 ", 5s},
      {"\t5\n", 5s},
      {"+7", 7s},
      {"0", 0s},
      {"600", 600s},
      {"601", 600s},
      {"9999", 600s},
      {"-3", 10s},
      {"abc", 10s},
      {"5s", 10s},
      {"++5", 10s},
      {"+", 10s},
      {"1.5", 10s},
      {"18446744073709551615", 600s},
      {"18446744073709551616", 10s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lock_wait_from(c.value), c.wait) << (c.value ? std::string(*c.value) : "unset");
  }
}

class LockTest : public ::testing::Test {
 protected:
  std::filesystem::path lock_path() const { return layout_.lock_file(); }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
};

TEST_F(LockTest, CreatesTheLockFileInTheRunDirectory) {
  auto guard = acquire_daemon_lock(layout_);
  ASSERT_TRUE(guard.has_value()) << guard.error().message;
  EXPECT_EQ(lock_path(), home_.keshd_home() / "run" / "keshd.lock");
  EXPECT_TRUE(std::filesystem::is_regular_file(lock_path()));
  EXPECT_EQ(mode_of(lock_path()), after_umask(0666));
}

TEST_F(LockTest, HeldLockRefusesAtOnceWithZeroWait) {
  auto first = acquire_daemon_lock_at(lock_path(), 0ms);
  ASSERT_TRUE(first.has_value());
  auto second = acquire_daemon_lock_at(lock_path(), 0ms);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "keshd is already running (lock held at " + lock_path().string() +
                                        "). Use `keshd status` or `keshd stop`.");
}

TEST_F(LockTest, WaitsForTheLockBeforeGivingUp) {
  auto first = acquire_daemon_lock_at(lock_path(), 0ms);
  ASSERT_TRUE(first.has_value());
  const auto started = std::chrono::steady_clock::now();
  auto second = acquire_daemon_lock_at(lock_path(), 300ms);
  EXPECT_FALSE(second.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(LockTest, ReleasedLockCanBeTakenAgainAndFileIsKept) {
  write_file(lock_path(), "left by someone");
  {
    auto first = acquire_daemon_lock_at(lock_path(), 0ms);
    ASSERT_TRUE(first.has_value());
  }
  auto again = acquire_daemon_lock_at(lock_path(), 0ms);
  EXPECT_TRUE(again.has_value());
  // Opened without truncation: the file's content is never touched.
  EXPECT_EQ(read_file(lock_path()), "left by someone");
}

TEST_F(LockTest, MovedGuardKeepsTheLock) {
  std::optional<DaemonLockGuard> kept;
  {
    auto first = acquire_daemon_lock_at(lock_path(), 0ms);
    ASSERT_TRUE(first.has_value());
    kept.emplace(std::move(*first));
  }  // the moved-from guard goes away here
  EXPECT_FALSE(acquire_daemon_lock_at(lock_path(), 0ms).has_value());
  kept.reset();
  EXPECT_TRUE(acquire_daemon_lock_at(lock_path(), 0ms).has_value());
}

TEST_F(LockTest, UnusableRunDirectoryIsAnError) {
  write_file(home_.keshd_home() / "run", "a file where the directory should be");
  auto guard = acquire_daemon_lock(layout_);
  ASSERT_FALSE(guard.has_value());
  EXPECT_NE(guard.error().message.find("(os error"), std::string::npos) << guard.error().message;
}

// The lock's descriptor is close-on-exec: a program the daemon starts while
// it holds the lock (and that outlives it) must not keep the lock, or no
// daemon could start again until that program ends.
TEST_F(LockTest, AProgramStartedWhileTheLockIsHeldDoesNotKeepIt) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(report[0]);
    auto lock = acquire_daemon_lock_at(lock_path(), 0ms);
    if (!lock) ::_exit(2);
    // Closed by the exec, so reading it to its end waits until the program runs.
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) ::_exit(3);
    const pid_t program = ::fork();
    if (program == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char byte = 0;
    while (::read(exec_done[0], &byte, 1) > 0) {
    }
    (void)!::write(report[1], &program, sizeof program);
    // Ends without unlocking, as a killed daemon would.
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t program = 0;
  const bool reported = ::read(report[0], &program, sizeof program) == sizeof program;
  ::close(report[0]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(reported);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const bool free_again = acquire_daemon_lock_at(lock_path(), 0ms).has_value();
  ::kill(program, SIGKILL);
  EXPECT_TRUE(free_again);
}

// A process forked while the lock is held shares its open file until it
// execs or ends; the guard unlocks before closing, so such a process never
// keeps the lock once the daemon lets it go.
TEST_F(LockTest, AForkedProcessDoesNotKeepTheLockOnceTheGuardGoes) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  pid_t forked = -1;
  {
    auto lock = acquire_daemon_lock_at(lock_path(), 0ms);
    ASSERT_TRUE(lock.has_value());
    forked = ::fork();
    ASSERT_GE(forked, 0);
    if (forked == 0) {
      // Waits, sharing the locked file, until the test closes the pipe.
      ::close(hold[1]);
      char byte = 0;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
  }
  const bool free_again = acquire_daemon_lock_at(lock_path(), 0ms).has_value();
  ::close(hold[0]);
  ::close(hold[1]);
  int status = 0;
  ::waitpid(forked, &status, 0);
  EXPECT_TRUE(free_again);
}

TEST_F(LockTest, TryTellsAFreeLockFromAHeldOne) {
  std::filesystem::create_directories(lock_path().parent_path());
  {
    auto first = try_daemon_lock(lock_path());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(first->has_value());
    auto second = try_daemon_lock(lock_path());
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
  }
  auto again = try_daemon_lock(lock_path());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->has_value());
}

}  // namespace
}  // namespace keshd::daemon
