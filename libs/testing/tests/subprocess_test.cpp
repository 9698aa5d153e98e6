#include "quorval/testing/subprocess.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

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

}  // namespace
}  // namespace quorval::testing
