/*
 * Checks the log lines written for a runtime's prompts and cancels. A prompt is masked first, then
 * trimmed and cut to 240 characters, and log_runtime_prompt must not let a secret through to the
 * captured log.
 */
#include "runtime/events/agent_trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/log_capture.hpp"

namespace keshd::runtime::events {
namespace {

TEST(AgentTrace, APromptIsTrimmedAndCutAfter240Characters) {
  EXPECT_EQ(traced_prompt("  short prompt \n"), "short prompt");
  const std::string exact(240, 'a');
  EXPECT_EQ(traced_prompt(exact), exact);
  // The ellipsis comes on top of the 240 characters kept; a prompt of exactly 240 gets none.
  EXPECT_EQ(traced_prompt(exact + "b"), exact + "…");
  // Characters, not bytes: a cut never splits one.
  std::string wide;
  for (int i = 0; i < 241; ++i)
    wide += "é";
  std::string kept;
  for (int i = 0; i < 240; ++i)
    kept += "é";
  EXPECT_EQ(traced_prompt(wide), kept + "…");
}

TEST(AgentTrace, SecretsInAPromptNeverReachTheLog) {
  testing::LogCapture log;
  const std::string token = "sk-proj-" + std::string(40, 'Q');
  log_runtime_prompt("s1", "pi:/s1.jsonl", "deploy with api_key=hunter2hunter2 and " + token, 2);
  const std::string text = log.text();
  EXPECT_NE(text.find("info runtime send_prompt agent_id=s1 acp_session_id=pi:/s1.jsonl attachment_count=2"),
            std::string::npos)
      << text;
  // Two kinds of secret are covered: a value behind api_key= and a token known by its own shape.
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  EXPECT_NE(text.find("***"), std::string::npos) << text;
}

TEST(AgentTrace, ASecretAcrossTheCutIsMaskedBeforeTheCut) {
  // Cut first, the tail of this token would be too short to be known as one.
  const std::string prompt = std::string(230, 'x') + " ghp_" + std::string(36, 'Z');
  EXPECT_EQ(traced_prompt(prompt).find("ghp_ZZ"), std::string::npos) << traced_prompt(prompt);
}

TEST(AgentTrace, ACancelLine) {
  testing::LogCapture log;
  log_runtime_cancel("s1", "pi:/s1.jsonl");
  EXPECT_EQ(log.count("info runtime cancel agent_id=s1 acp_session_id=pi:/s1.jsonl"), 1) << log.text();
}

}  // namespace
}  // namespace keshd::runtime::events
