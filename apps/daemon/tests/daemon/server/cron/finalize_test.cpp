/*
 * Runs finalize_cron_turn against a real runtime table and recording services, and checks the JSON
 * answer, the agent message, the trace upload, the runtime's event sequence and the log. A test
 * sets up the runtime and `stored_id_` first, then calls finalize(), which builds the services,
 * runs the coroutine and returns the reply. A runtime is matched by its agent session id, so tests
 * that want one register it under the id finalize() uses. The requester is answered even when
 * nothing can be recorded.
 */
#include "daemon/server/cron/finalize.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cron_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "runtime/handle.hpp"

namespace keshd::daemon::server::cron {
namespace {

namespace asio = boost::asio;

class FinalizeCronTurn : public CronRuntimes {
 protected:
  // The reply text finalize_cron_turn answers with. A session manager may
  // be there without a way to record agent messages (`with_emit` false).
  std::string finalize(std::expected<FinishedCronTurn, std::string> outcome, bool with_session_manager = true,
                       bool with_emit = true) {
    auto [reply, answer] = core::sync::oneshot<std::string>();
    // The two ids have different jobs: `session_id` appears in the reply, the message and the
    // upload target, while `acp_session_id` leads to the runtime.
    CronTurnDone done{.reply = std::move(reply),
                      .session_id = "sess-1",
                      .acp_session_id = "pi:/sessions/s1.jsonl",
                      .outcome = std::move(outcome)};
    FinalizeServices services{
        .runtimes = runtimes_,
        .actor_id = "daemon-actor",
        .emit_agent_message = std::nullopt,
        .spawn_trace_upload =
            [this](runtime::turn_trace::TurnTrace, runtime::turn_trace::TraceTarget target) {
              // Joins both ids so that one comparison shows the upload was aimed at the id the
              // emitter returned.
              uploads_.push_back(target.session_id + "/" + target.message_id);
            },
        .has_session_manager = [with_session_manager] { return with_session_manager; }};
    // Leaving the emitter unset while has_session_manager says true gives the third state, a
    // manager that cannot record yet.
    if (with_session_manager && with_emit) {
      // A coroutine lambda reads its captures from the closure, not from its own frame, so
      // `services` must outlive the run.
      services.emit_agent_message =
          [this](CronAgentMessage message) -> asio::awaitable<std::optional<std::string>> {
        emitted_.push_back(std::move(message));
        co_return stored_id_;
      };
    }
    testing::run_awaitable(finalize_cron_turn(std::move(done), services));
    // Nothing waits here: the reply must have been sent by the time the coroutine ends.
    // ADD_FAILURE is used because ASSERT macros need a function returning void.
    auto answered = answer.try_receive();
    if (!answered || !*answered) {
      ADD_FAILURE() << "no reply";
      return "";
    }
    return **answered;
  }

  static FinishedCronTurn finished(std::string text, bool with_trace = false) {
    FinishedCronTurn turn{
        .text = std::move(text), .turn_id = "turn-9", .timed_out = false, .trace = std::nullopt};
    if (with_trace) turn.trace.emplace("turn-9");
    return turn;
  }

  // What the emitter returns: the stored message's id, or nullopt to play a cloud that did not
  // store it.
  std::optional<std::string> stored_id_ = "msg-77";
  std::vector<CronAgentMessage> emitted_;
  std::vector<std::string> uploads_;
};

// Whole strings are compared, so key order and spacing count. An agent error still says "ok":true,
// with the failure inside `result`. The stray byte 0xff comes out as EF BF BD, the UTF-8 form of
// U+FFFD.
TEST(CronReplies, BothShapesAreCompactWithTheirKeysInOrder) {
  EXPECT_EQ(finished_turn_reply("done \"ok\"\n", "sess-1", true),
            R"({"ok":true,"result":{"text":"done \"ok\"\n","session_id":"sess-1","timed_out":true}})");
  EXPECT_EQ(agent_error_reply("sess-1", "agent crashed: exit 1"),
            R"({"ok":true,"result":{"session_id":"sess-1","agent_error":"agent crashed: exit 1"}})");
  // Broken UTF-8 from an agent still gives a reply.
  EXPECT_EQ(finished_turn_reply("a\xff", "s", false),
            "{\"ok\":true,\"result\":{\"text\":\"a\xEF\xBF\xBD\",\"session_id\":\"s\",\"timed_out\":false}}");
}

TEST_F(FinalizeCronTurn, AStoredReplyIsRecordedOnceAndItsTraceUploaded) {
  testing::LogCapture log;
  runtime::RuntimeHandle& handle = add("s1", "pi:/sessions/s1.jsonl");
  // The message takes the next number and the handle keeps it: 4 becomes 5 in both checks below.
  handle.event_sequence = 4;
  handle.reply_to_id = "msg-prompt";
  // Models are keyed by runtime id, "s1", not by the session id "sess-1".
  manager().agent_state().models["s1"] = "anthropic/opus";

  EXPECT_EQ(finalize(finished("Rapport prêt", true)),
            R"({"ok":true,"result":{"text":"Rapport prêt","session_id":"sess-1","timed_out":false}})");
  ASSERT_EQ(emitted_.size(), 1u);
  const CronAgentMessage& message = emitted_[0];
  EXPECT_EQ(message.session_id, "sess-1");
  EXPECT_EQ(message.sender_actor_id, "daemon-actor");
  EXPECT_EQ(message.text, "Rapport prêt");
  EXPECT_EQ(message.agent_id, "s1");
  EXPECT_EQ(message.model, "anthropic/opus");
  EXPECT_EQ(message.turn_id, "turn-9");
  EXPECT_EQ(message.sequence, 5u);
  EXPECT_EQ(message.reply_to_id, "msg-prompt");
  EXPECT_EQ(manager().get_handle("s1")->event_sequence, 5u);
  EXPECT_EQ(uploads_, std::vector<std::string>{"sess-1/msg-77"});
  // `bytes` counts UTF-8 bytes: "Rapport prêt" has 12 characters, and "ê" takes two bytes, giving
  // 13.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"info cron: persisted AgentReply to session/live and cloud "
                                                  "session_id=sess-1 turn_id=turn-9 bytes=13"});
}

// No runtime is registered, so there is no handle to supply an agent id, model, sequence or reply
// target; the message goes out with those left empty or zero.
TEST_F(FinalizeCronTurn, AReplyWithoutATraceOrWithoutItsRuntimeIsStillRecorded) {
  EXPECT_EQ(finalize(finished("ok")),
            R"({"ok":true,"result":{"text":"ok","session_id":"sess-1","timed_out":false}})");
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].agent_id, "");
  EXPECT_EQ(emitted_[0].model, "");
  EXPECT_EQ(emitted_[0].sequence, 0u);
  EXPECT_EQ(emitted_[0].reply_to_id, std::nullopt);
  EXPECT_TRUE(uploads_.empty());
}

TEST_F(FinalizeCronTurn, AReplyTheCloudDidNotStoreGetsNoTraceUpload) {
  testing::LogCapture log;
  add("s1", "pi:/sessions/s1.jsonl");
  // An upload is addressed by the stored message's id. Without one the trace is dropped, though it
  // was present, and a warning takes the place of the info line.
  stored_id_ = std::nullopt;
  EXPECT_EQ(finalize(finished("ok", true)),
            R"({"ok":true,"result":{"text":"ok","session_id":"sess-1","timed_out":false}})");
  EXPECT_EQ(emitted_.size(), 1u);
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning cron: AgentReply reached session/live but not the "
                                                  "cloud session_id=sess-1 turn_id=turn-9"});
}

TEST_F(FinalizeCronTurn, AnEmptyAnswerOrAnAgentErrorRecordsNothing) {
  testing::LogCapture log;
  runtime::RuntimeHandle& handle = add("s1", "pi:/sessions/s1.jsonl");
  // A trace is supplied here to show that an empty text stops the upload too, not just the
  // message.
  EXPECT_EQ(finalize(finished("", true)),
            R"({"ok":true,"result":{"text":"","session_id":"sess-1","timed_out":false}})");
  EXPECT_EQ(
      finalize(std::unexpected(std::string("prompt timed out waiting for the agent"))),
      R"({"ok":true,"result":{"session_id":"sess-1","agent_error":"prompt timed out waiting for the agent"}})");
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(uploads_.empty());
  // Checked after both calls: neither used up a sequence number.
  EXPECT_EQ(handle.event_sequence, 0u);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(FinalizeCronTurn, WithoutASessionManagerTheTurnIsAnsweredWithOneWarning) {
  testing::LogCapture log;
  runtime::RuntimeHandle& handle = add("s1", "pi:/sessions/s1.jsonl");
  EXPECT_EQ(finalize(finished("ok", true), false),
            R"({"ok":true,"result":{"text":"ok","session_id":"sess-1","timed_out":false}})");
  EXPECT_TRUE(uploads_.empty());
  // The runtime matches, yet its counter stays put: no number is spent on a message that can't be
  // sent.
  EXPECT_EQ(handle.event_sequence, 0u);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"warning cron: quorval SessionManager unavailable; AgentReply "
                                     "not persisted session_id=sess-1"});
}

// With a manager present, the "unavailable" warning would be untrue, so the log must stay empty;
// the turn is still answered and no sequence number is used.
TEST_F(FinalizeCronTurn, ASessionManagerThatCannotRecordYetLogsNoFalseWarning) {
  testing::LogCapture log;
  runtime::RuntimeHandle& handle = add("s1", "pi:/sessions/s1.jsonl");
  EXPECT_EQ(finalize(finished("ok", true), true, false),
            R"({"ok":true,"result":{"text":"ok","session_id":"sess-1","timed_out":false}})");
  EXPECT_TRUE(uploads_.empty());
  EXPECT_EQ(handle.event_sequence, 0u);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(FinalizeCronTurn, AGoneRequesterIsIgnored) {
  auto [reply, answer] = core::sync::oneshot<std::string>();
  { auto gone = std::move(answer); }
  // A failed outcome records nothing, so services without an emitter, upload or session manager
  // hook are enough. The receiving end is already destroyed when the reply is sent, and that must
  // not throw.
  CronTurnDone done{.reply = std::move(reply),
                    .session_id = "sess-1",
                    .acp_session_id = "",
                    .outcome = std::unexpected(std::string("boom"))};
  const FinalizeServices services{
      .runtimes = runtimes_, .actor_id = "a", .emit_agent_message = std::nullopt, .spawn_trace_upload = {}};
  EXPECT_NO_THROW(testing::run_awaitable(finalize_cron_turn(std::move(done), services)));
}

}  // namespace
}  // namespace keshd::daemon::server::cron
