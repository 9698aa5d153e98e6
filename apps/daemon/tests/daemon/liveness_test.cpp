#include "daemon/liveness.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon {
namespace {

using namespace std::chrono_literals;
using quorval::testing::Child;

TEST(IsAliveTest, ThisProcessIsAlive) {
  EXPECT_TRUE(is_alive(::getpid()));
}

TEST(IsAliveTest, ZeroAndNegativePidsAreNot) {
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(-1));
  EXPECT_FALSE(is_alive(-::getpid()));
}

TEST(IsAliveTest, ReapedProcessIsNot) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_FALSE(is_alive(pid));
}

TEST(IsAliveTest, ZombieIsNot) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  // Wait until it has ended without reaping it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(is_alive(pid));
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A process counts as holding the lock by the file itself, whatever its
// program is called: the lock of a home tells its daemon apart.
TEST(HoldsFlockTest, OnlyAProcessLockingTheFileItselfCounts) {
  quorval::testing::TempHome home;
  const auto lock = home.home() / "keshd.lock";
  const auto other_file = home.home() / "other.lock";
  test_files::write_file(lock, "");
  test_files::write_file(other_file, "");
  const auto locking = [](const std::filesystem::path& file) {
    return Child::spawn({"/bin/sh", "-c", "exec 3<\"" + file.string() + "\"; flock -x 3; exec sleep 60"});
  };
  Child holder = locking(lock);
  Child other = locking(other_file);
  // Open, not locked.
  Child opener = Child::spawn({"/bin/sh", "-c", "exec sleep 60 3<\"" + lock.string() + "\""});
  for (int i = 0; i < 200 && !(holds_flock(holder.pid(), lock) && holds_flock(other.pid(), other_file)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(holds_flock(holder.pid(), lock));
  EXPECT_FALSE(holds_flock(other.pid(), lock));
  EXPECT_FALSE(holds_flock(opener.pid(), lock));
  EXPECT_FALSE(holds_flock(::getpid(), lock));  // the test program

  // A new file under the same name is another file.
  std::filesystem::rename(lock, home.home() / "keshd.lock.old");
  test_files::write_file(lock, "");
  EXPECT_FALSE(holds_flock(holder.pid(), lock));
}

TEST(HoldsFlockTest, GoneProcessDoesNotCount) {
  quorval::testing::TempHome home;
  const auto lock = home.home() / "keshd.lock";
  test_files::write_file(lock, "");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(holds_flock(pid, lock));
  EXPECT_FALSE(holds_flock(0, lock));
}

}  // namespace
}  // namespace keshd::daemon
