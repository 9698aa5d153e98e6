// Short outside programs with their output captured, and the time limit that
// keeps a hung one (and whatever it started) from holding its caller.

#include "platform/child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/files.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// True once `pid` has ended: no process, or one only waiting to be reaped.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (generously) for `pid` to end; whether it did.
bool ends_soon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t read_pid(const fs::path& file) {
  const std::string text = test_files::read_file(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

class RunCapturing : public ::testing::Test {
 protected:
  quorval::testing::TempHome home_;
  fs::path pid_file_ = home_.home() / "child.pid";
};

TEST_F(RunCapturing, AProgramThatEndsInTimeGivesItsOutputAndStatus) {
  for (const CaptureOptions& options : {CaptureOptions{}, CaptureOptions{.time_limit = 60s}}) {
    auto run = run_capturing({"sh", "-c", "echo out; echo err >&2; exit 3"}, options);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->status, 3);
  }
}

// Hung in three ways: writing nothing, with its output closed, and with a
// child of its own holding the output open. Each run fails at the limit and
// leaves nothing of the group behind.
TEST_F(RunCapturing, AProgramStillRunningAtTheLimitIsKilledWithItsGroup) {
  const std::string pid = "'" + pid_file_.string() + "'";
  const char* const scripts[] = {
      "echo $$ > {}; exec sleep 600",
      "echo $$ > {}; exec >/dev/null; exec sleep 600",
      "sleep 600 & echo $! > {}; exit 0",
  };
  for (std::string script : scripts) {
    SCOPED_TRACE(script);
    script.replace(script.find("{}"), 2, pid);
    fs::remove(pid_file_);
    auto run = run_capturing({"sh", "-c", script}, {.time_limit = 3s});
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), std::errc::timed_out);
    const pid_t started = read_pid(pid_file_);
    ASSERT_GT(started, 0);
    EXPECT_TRUE(ends_soon(started)) << "pid " << started << " outlived the limit";
  }
}

// A login shell whose start-up file hangs answers "not found" within the
// limit, and the sleep it started is gone.
TEST_F(RunCapturing, ALoginShellThatHangsFindsNothing) {
  test_files::write_file(home_.home() / ".profile",
                         "sleep 600 &\necho $! > '" + pid_file_.string() + "'\nwait\n");
  EXPECT_FALSE(login_shell_finds("sh"));
  const pid_t sleeper = read_pid(pid_file_);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(ends_soon(sleeper));

  fs::remove(home_.home() / ".profile");
  EXPECT_TRUE(login_shell_finds("sh"));
  EXPECT_FALSE(login_shell_finds("no-such-command-anywhere"));
}

}  // namespace
}  // namespace keshd::platform
