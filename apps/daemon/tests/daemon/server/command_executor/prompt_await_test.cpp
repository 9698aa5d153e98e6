/*
 * Checks how JSON text becomes a prompt-await payload: which requests are refused and with what
 * text, how the two time-outs are bounded, and how optional keys are read. Each test builds a JSON
 * string, passes it through parse, and looks at either the error or the fields of the payload. The
 * error texts are compared whole, so a change of wording breaks the first test.
 */
#include "daemon/server/command_executor/prompt_await.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::daemon::server::command_executor {
namespace {

using quorval::records::JsonValue;

std::expected<PromptAwaitPayload, std::string> parse(const std::string& json) {
  return parse_prompt_await_payload(JsonValue::parse(json));
}

TEST(PromptAwaitPayload, RefusalsComeInOrder) {
  // The [1] row lacks both keys and gets the session_key text, so that key is checked first. A
  // value of another type, such as 5 or 3, is reported as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "prompt-await: missing 'session_key'"},
      {R"({"message":"hi"})", "prompt-await: missing 'session_key'"},
      {R"({"session_key":5,"message":"hi"})", "prompt-await: missing 'session_key'"},
      {R"({"session_key":"job/\"x\"","message":"hi"})",
       R"(prompt-await: session_key must start with 'cron/' (got "job/\"x\""))"},
      {R"({"session_key":"cron/j"})", "prompt-await: missing 'message'"},
      {R"({"session_key":"cron/j","message":3})", "prompt-await: missing 'message'"},
      {R"({"session_key":"cron/j","message":""})", "prompt-await: 'message' must not be empty"},
  };
  for (const auto& [json, error] : cases) {
    auto parsed = parse(json);
    ASSERT_FALSE(parsed.has_value()) << json;
    EXPECT_EQ(parsed.error(), error) << json;
  }
  // Only a message of zero length is refused: two spaces pass, so the text is not trimmed before
  // the check.
  EXPECT_TRUE(parse(R"({"session_key":"cron/j","message":"  "})").has_value());
}

TEST(PromptAwaitPayload, TimeOutsAreClampedAndIdleNeverExceedsTheTurn) {
  struct Case {
    std::string extra;
    std::uint64_t timeout;
    std::uint64_t idle;
  };
  // The turn is held to 60..3600 seconds, the idle limit to 30..1800. With 120 and 600, the idle
  // limit is cut to the turn's 120. Values that are not whole non-negative numbers (-5, 1.5, "90",
  // null) give the defaults 3600 and 300, not the lower bounds.
  const std::vector<Case> cases = {
      {"", 3600, 300},
      {R"(,"timeout_secs":10,"idle_timeout_secs":5)", 60, 30},
      {R"(,"timeout_secs":99999,"idle_timeout_secs":99999)", 3600, 1800},
      {R"(,"timeout_secs":120,"idle_timeout_secs":600)", 120, 120},
      {R"(,"timeout_secs":-5,"idle_timeout_secs":1.5)", 3600, 300},
      {R"(,"timeout_secs":"90","idle_timeout_secs":null)", 3600, 300},
  };
  for (const auto& c : cases) {
    // Each extra brings its own leading comma, because it is spliced in before the closing brace.
    auto parsed = parse(R"({"session_key":"cron/j","message":"hi")" + c.extra + "}");
    ASSERT_TRUE(parsed.has_value()) << c.extra;
    EXPECT_EQ(parsed->timeout_secs, c.timeout) << c.extra;
    EXPECT_EQ(parsed->idle_timeout_secs, c.idle) << c.extra;
  }
}

TEST(PromptAwaitPayload, OptionalKeysOfAnotherTypeCountAsAbsent) {
  auto full = parse(R"({"session_key":"cron/j","message":"hi","job_name":"Nightly","working_directory":"/w",)"
                    R"("workspace_root":"/r","model_override":{"provider":"p","model":"m"},)"
                    R"("agent_type":"pi","permission_mode":"ask"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->job_name, std::optional<std::string>("Nightly"));
  EXPECT_EQ(full->working_directory, "/w");
  EXPECT_EQ(full->workspace_root, std::optional<std::string>("/r"));
  EXPECT_EQ(full->model_override, (std::optional<std::pair<std::string, std::string>>({"p", "m"})));
  EXPECT_EQ(full->agent_type, std::optional<std::string>("pi"));
  EXPECT_EQ(full->permission_mode, std::optional<std::string>("ask"));

  // With its model left out, model_override is absent as a whole, not half filled.
  // working_directory is a plain string, so a wrong type there gives "".
  auto odd = parse(R"({"session_key":"cron/j","message":"hi","job_name":1,"working_directory":[],)"
                   R"("model_override":{"provider":"p"},"agent_type":null})");
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->job_name);
  EXPECT_EQ(odd->working_directory, "");
  EXPECT_FALSE(odd->model_override);
  EXPECT_FALSE(odd->agent_type);
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
