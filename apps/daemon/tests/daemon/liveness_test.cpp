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

// A copy of sleep(1) under the given name: a real program whose /proc entry
// names it so.
std::filesystem::path sleeper_named(const quorval::testing::TempHome& home, const std::string& name) {
  const auto path = home.home() / "bin" / name;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::copy_file("/bin/sleep", path);
  return path;
}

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

TEST(IsOwnDaemonTest, OnlyAProgramNamedKeshdCounts) {
  quorval::testing::TempHome home;
  Child keshd = Child::spawn({sleeper_named(home, "keshd").string(), "60"});
  Child other = Child::spawn({sleeper_named(home, "other").string(), "60"});
  // Give exec a moment to replace the spawned image.
  for (int i = 0; i < 100 && !is_own_daemon(keshd.pid()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(is_own_daemon(keshd.pid()));
  EXPECT_TRUE(is_alive(other.pid()));
  EXPECT_FALSE(is_own_daemon(other.pid()));
  EXPECT_FALSE(is_own_daemon(::getpid()));  // the test program
}

TEST(IsOwnDaemonTest, ReplacedProgramStillCounts) {
  quorval::testing::TempHome home;
  const auto program = sleeper_named(home, "keshd");
  Child keshd = Child::spawn({program.string(), "60"});
  for (int i = 0; i < 100 && !is_own_daemon(keshd.pid()); ++i)
    std::this_thread::sleep_for(10ms);
  // An update replaces the file under the running daemon.
  std::filesystem::remove(program);
  EXPECT_TRUE(is_own_daemon(keshd.pid()));
}

TEST(IsOwnDaemonTest, GoneProcessDoesNotCount) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(is_own_daemon(pid));
}

}  // namespace
}  // namespace keshd::daemon
