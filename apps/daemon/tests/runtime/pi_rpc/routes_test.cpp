/*
 * Checks two helpers of the route code. with_session puts the session id into a command's
 * parameters, and with_stderr_tail adds a host's last error lines to a failure text. The first is
 * tested on plain JSON; the second needs a real PiProcess, so a harmless child is started and the
 * error lines are pushed in by hand.
 */
#include "runtime/pi_rpc/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/piped_child.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

TEST(PiWithSession, NamesTheSessionOnlyForMultiSessionHostsAndObjects) {
  struct Case {
    const char* name;
    const char* params;
    bool legacy;
    // Compared as dumped text, so the place of sessionId matters: last when added, unmoved when
    // replaced.
    const char* expected;
  };
  const Case cases[] = {
      {"inserted after the members", R"({"type":"abort"})", false,
       R"({"type":"abort","sessionId":"pi:/s/a.jsonl"})"},
      {"replaces one present, in place", R"({"sessionId":"pi:/other","type":"prompt","message":"hi"})", false,
       R"({"sessionId":"pi:/s/a.jsonl","type":"prompt","message":"hi"})"},
      {"legacy host: unchanged", R"({"type":"set_model","provider":"p","modelId":"m"})", true,
       R"({"type":"set_model","provider":"p","modelId":"m"})"},
      {"legacy host keeps a session id it was given", R"({"type":"abort","sessionId":"x"})", true,
       R"({"type":"abort","sessionId":"x"})"},
      {"array: unchanged", R"([{"type":"abort"}])", false, R"([{"type":"abort"}])"},
      {"string: unchanged", R"("abort")", false, R"("abort")"},
      {"null: unchanged", "null", false, "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_session(Json::parse(c.params), c.legacy, "pi:/s/a.jsonl").dump(), c.expected) << c.name;
  }
}

class PiWithStderrTail : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no arguments, cat just waits on its standard input and prints no errors, so the tail
    // holds only what the test pushes.
    auto child = platform::PipedChild::spawn({.argv = {"/bin/cat"}});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    process_.emplace(process::PiProcess::Init{.generation_id = "pi-tail"}, std::move(*child));
  }
  // Optional because it can't be built until SetUp has a child to give it.
  std::optional<process::PiProcess> process_;
};

TEST_F(PiWithStderrTail, AppendsTheTailOnlyWhenItSaysSomething) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* expected;
  };
  const Case cases[] = {
      {"no lines", {}, "pi attach failed"},
      {"blank lines only", {"", "   ", "\t"}, "pi attach failed"},
      {"lines, oldest first",
       {"[pi-host] starting", "[pi-host] cannot load the agent"},
       "pi attach failed\n--- pi stderr (last lines) ---\n[pi-host] starting\n[pi-host] cannot load the "
       "agent"},
  };
  for (const Case& c : cases) {
    // A new process for each case, since pushed lines stay with the process and would carry over
    // to the next.
    auto child = platform::PipedChild::spawn({.argv = {"/bin/cat"}});
    ASSERT_TRUE(child.has_value());
    process::PiProcess process(process::PiProcess::Init{.generation_id = "pi-tail"}, std::move(*child));
    for (const std::string& line : c.lines)
      process.push_stderr_line(line);
    EXPECT_EQ(with_stderr_tail(process, "pi attach failed"), c.expected) << c.name;
  }
}

TEST_F(PiWithStderrTail, KeepsTheLastTwelveLines) {
  // Fourteen lines against a limit of twelve: 1 and 2 fall out, 3 to 14 stay.
  for (int i = 1; i <= 14; ++i)
    process_->push_stderr_line("line " + std::to_string(i));
  const std::string text = with_stderr_tail(*process_, "failed");
  EXPECT_EQ(text.find("line 1\n"), std::string::npos);
  EXPECT_EQ(text.find("line 2\n"), std::string::npos);
  EXPECT_NE(text.find("---\nline 3\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\nline 14"));
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
