// The session-prompt answer: the roster fetched from the (fake) cloud, the
// runtime's facts from a lookup standing in for the runtime table, and the
// fallback answers with their warnings.

#include "runtime/session_prompt/service.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "backend/records/session_roster.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json.hpp"

namespace keshd::runtime::session_prompt {
namespace {

using backend::records::SessionRoster;
using backend::records::SessionRosterEntry;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;

// Handed to the service as a function pointer in place of a real source, so brand, host and
// machine in the prompt do not depend on where the test runs.
PromptSetting fixed_setting() {
  return PromptSetting{"Quorval", "devbox", host_facts::HostFacts{.os = "linux", .arch = "x86_64"}};
}

class SessionPrompt : public ::testing::Test {
 protected:
  // Makes a new service for each call and runs its coroutine to the end before returning, so the
  // local service outlives the work it started. Roster, failure and facts_ must be set up before
  // the call.
  SessionPromptResponse build(std::string session = "q-1", std::string runtime = "rt-1") {
    SessionPromptService service(backend_, lookup(), &fixed_setting);
    return run_awaitable(service.build_for_resolved(std::move(session), std::move(runtime)));
  }

  // The lambda is itself a coroutine and reaches facts_ through the captured this, so the returned
  // function must stay alive until the coroutine has finished; the service in build holds it that
  // long. The id is taken by value and so lives in the coroutine's own frame.
  RuntimeLookup lookup() {
    return [this](std::string runtime_id) -> boost::asio::awaitable<std::optional<RuntimeFacts>> {
      looked_up_.push_back(runtime_id);
      co_return facts_;
    };
  }

  void roster(std::vector<SessionRosterEntry> items) {
    SessionRoster value;
    value.session_id = "q-1";
    value.items = std::move(items);
    backend_->answer<SessionRoster>("get_session_roster", value);
  }

  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // The blanks around the id are deliberate: the fallback name is expected to be "agent-12", the
  // first eight characters after trimming. An untrimmed cut would start with a space.
  std::optional<RuntimeFacts> facts_ = RuntimeFacts{" agent-123456789 ", "/nonexistent/worktree"};
  std::vector<std::string> looked_up_;
};

TEST_F(SessionPrompt, AResolvedRosterGivesTheFullAnswer) {
  // The second entry has no display name, so its actor id "m-1" has to stand in for it, both in
  // the participants and in the prompt text.
  roster({{"agent-123456789", "Helper", "agent", true}, {"m-1", std::nullopt, "member", false}});
  const SessionPromptResponse answer = build();
  // The table is asked by runtime id and the cloud by session id, once each.
  EXPECT_EQ(looked_up_, std::vector<std::string>{"rt-1"});
  EXPECT_EQ(backend_->calls(), std::vector<std::string>{"get_session_roster:q-1"});
  EXPECT_TRUE(answer.roster_resolved);
  EXPECT_EQ(answer.agent_display_name, "Helper");
  EXPECT_EQ(answer.participants,
            (std::vector<SessionPromptParticipant>{{"agent-123456789", "Helper", "agent", true},
                                                   {"m-1", "m-1", "member", false}}));
  EXPECT_TRUE(answer.append_system_prompt.starts_with("[Quorval Session Context]\n\nYou are \"Helper\""));
  EXPECT_NE(answer.append_system_prompt.find("- Helper (agent, you)\n- m-1 (member)\n"), std::string::npos);
}

TEST_F(SessionPrompt, AnswerIsWrittenWithItsKeysInOrder) {
  roster({{"agent-123456789", "Helper", std::nullopt, true}});
  SessionPromptResponse answer = build();
  // Swaps the long prompt for a short text, so the comparison below covers only the keys, their
  // order and the form of the values.
  answer.append_system_prompt = "...";
  // A missing kind has to be written as null; leaving the key out would fail this exact
  // comparison.
  EXPECT_EQ(
      quorval::records::to_json(answer),
      R"({"quorvalSessionId":"q-1","runtimeId":"rt-1","agentDisplayName":"Helper",)"
      R"("participants":[{"actorId":"agent-123456789","displayName":"Helper","kind":null,"isSelf":true}],)"
      R"("appendSystemPrompt":"...","rosterResolved":true})");
}

TEST_F(SessionPrompt, ARosterFetchFailureGivesTheFallbackWithAWarning) {
  backend_->fail("get_session_roster", backend::BackendError::not_found("session q-1"));
  LogCapture logs;
  const SessionPromptResponse answer = build();
  // Participants and prompt text are not named here and keep their defaults, so comparing the
  // whole value also checks that the fallback fills in neither.
  EXPECT_EQ(answer, (SessionPromptResponse{.quorval_session_id = "q-1",
                                           .runtime_id = "rt-1",
                                           .agent_display_name = "agent-12",
                                           .roster_resolved = false}));
  // Must be an ASSERT, because the next check indexes the first line.
  ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
  EXPECT_TRUE(
      logs.lines()[0].starts_with("warning session roster fetch failed; skipping session prompt injection "
                                  "event=runtime_context_session_prompt "
                                  "quorval_session_id=q-1 runtime_id=rt-1 error="))
      << logs.text();
}

TEST_F(SessionPrompt, AnEmptyRosterGivesTheFallbackWithTheMissingNameWarning) {
  // The fetch succeeds here, but no entry gives the agent a name. The answer is the same kind of
  // fallback as after a failed fetch, with a different warning.
  roster({});
  LogCapture logs;
  const SessionPromptResponse answer = build();
  EXPECT_FALSE(answer.roster_resolved);
  EXPECT_EQ(answer.agent_display_name, "agent-12");
  EXPECT_TRUE(answer.participants.empty());
  EXPECT_EQ(answer.append_system_prompt, "");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{
                "warning session roster missing agent display name; skipping session prompt injection "
                "event=runtime_context_session_prompt quorval_session_id=q-1 runtime_id=rt-1"});
}

TEST_F(SessionPrompt, ARuntimeNotInTheTableIsThisAgent) {
  // Without facts there is no agent id to shorten, and the only roster entry is not the agent
  // itself, so the fixed wording is the last resort.
  facts_.reset();
  roster({{"someone", "Sam", "member", false}});
  const SessionPromptResponse answer = build();
  EXPECT_FALSE(answer.roster_resolved);
  EXPECT_EQ(answer.agent_display_name, "this agent");
}

TEST_F(SessionPrompt, ARuntimeNotInTheTableStillAnswersWhenTheRosterNamesTheAgent) {
  facts_.reset();
  SessionRoster value;
  value.items = {{"agent-1", "Helper", "agent", true}};
  // The app context brings the checkout declaration into the prompt. With no facts there is no
  // workspace path either, so the declaration carries an error while the answer as a whole still
  // counts as resolved.
  value.app_context = backend::records::SessionAppContext{};
  value.app_context->id = "app-1";
  backend_->answer<SessionRoster>("get_session_roster", value);
  const SessionPromptResponse answer = build();
  EXPECT_TRUE(answer.roster_resolved);
  EXPECT_EQ(answer.agent_display_name, "Helper");
  EXPECT_NE(answer.append_system_prompt.find(
                "\"checkoutDeclaration\": {\n    \"error\": \"workspace path unavailable\""),
            std::string::npos)
      << answer.append_system_prompt;
}

}  // namespace
}  // namespace keshd::runtime::session_prompt
