#include "quorval/testing/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

TEST(Subprocess, CapturesOutputsAndExitStatus) {
  auto r = run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(Subprocess, FeedsLargeStdinWhileReadingLargeOutput) {
  // More than a pipe buffer each way: a runner that writes all input before
  // reading would deadlock here.
  std::string input(1 << 20, 'x');
  auto r = run({"cat"}, {.stdin_text = input});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
}

TEST(Subprocess, EnvironmentOverridesAndRemovals) {
  ::setenv("QUORVAL_TEST_REMOVED", "1", 1);
  auto r = run({"sh", "-c", "echo \"${QUORVAL_TEST_SET}-${QUORVAL_TEST_REMOVED:-gone}\""},
               {.env = {{"QUORVAL_TEST_SET", "yes"}, {"QUORVAL_TEST_REMOVED", std::nullopt}}});
  ::unsetenv("QUORVAL_TEST_REMOVED");
  EXPECT_EQ(r.out, "yes-gone\n");
}

TEST(Subprocess, TimeOutKillsTheWholeGroup) {
  auto r = run({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = 200ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(Subprocess, RunsInTheGivenDirectory) {
  auto r = run({"pwd"}, {.cwd = std::filesystem::path("/")});
  EXPECT_EQ(r.out, "/\n");
}

TEST(Child, RunsInBackgroundUntilSignalled) {
  auto child =
      Child::spawn({"sh", "-c", "echo ready; trap 'echo bye; exit 7' TERM; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.wait_for_output("ready", 5s));
  EXPECT_TRUE(child.running());
  child.signal(SIGTERM);
  auto result = child.wait(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->exit_code, 7);
  EXPECT_NE(result->out.find("bye"), std::string::npos);
}

// Whether a process with this id exists and has not ended (a zombie that
// nobody reaped yet has ended).
bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat(std::istreambuf_iterator<char>(in), {});
  const auto name_end = stat.rfind(')');
  return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] != 'Z';
}

TEST(Child, StopEndsTheChildAndReapsIt) {
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds grace;
    int signal;
    int exit_code;
  };
  const std::vector<Case> cases = {
      {"killed at once", "echo ready; while :; do sleep 0.05; done", 0ms, SIGKILL, -1},
      {"ends on TERM", "echo ready; trap 'exit 5' TERM; while :; do sleep 0.05; done", 10s, 0, 5},
      {"ignores TERM", "trap '' TERM; echo ready; while :; do sleep 0.05; done", 200ms, SIGKILL, -1},
  };
  for (const Case& c : cases) {
    auto child = Child::spawn({"sh", "-c", c.script});
    ASSERT_TRUE(child.wait_for_output("ready", 5s)) << c.name;
    child.stop(c.grace);
    EXPECT_FALSE(alive(child.pid())) << c.name;
    EXPECT_FALSE(child.running()) << c.name;
    auto result = child.wait(0ms);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->signal, c.signal) << c.name;
    EXPECT_EQ(result->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result->out, "ready\n") << c.name;
    child.stop();  // nothing left to do
  }
}

TEST(Child, StopWithoutGraceTakesTheWholeGroup) {
  auto child = Child::spawn({"sh", "-c", "sleep 60 & echo $!; wait"});
  ASSERT_TRUE(child.wait_for_output("\n", 5s));
  const pid_t background = std::stoi(child.out());
  ASSERT_TRUE(alive(background));
  child.stop();
  // The background sleep was in the group: it ends too (its reaping is up to init).
  for (int i = 0; i < 500 && alive(background); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(background));
}

}  // namespace
}  // namespace quorval::testing
