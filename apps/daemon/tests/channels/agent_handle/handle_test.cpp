// The agent handle's cold attaches over a real queue, with the test playing
// the daemon's run loop.

#include "channels/agent_handle/handle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::channels::agent_handle {
namespace {

using keshd::testing::spawn;
using Reply = std::optional<std::string>;

// Only the fixed part of the log line; the test that expects it appends the session id.
constexpr const char* kTimeoutWarning =
    "warning gateway: run loop did not answer a resume in time; starting a fresh session";

class AgentHandleColdAttachTest : public ::testing::Test {
 protected:
  // Runs every ready handler until none is; nothing here waits for a clock.
  void settle() {
    for (;;) {
      // An `io_context` that runs out of work becomes stopped, and `poll()` then returns 0 without
      // running anything. Without the restart, a second `settle()` in the same test would do
      // nothing.
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) return;
    }
  }

  // Members are destroyed in reverse order, so the capture outlives `io_` and whatever handlers
  // are still held there.
  keshd::testing::LogCapture logs_;
  boost::asio::io_context io_;
};

// An empty reply is a real answer from the loop and comes back as none, just like a failure, but
// the empty log at the end shows that it is not treated as one.
TEST_F(AgentHandleColdAttachTest, AResumeAnswersWhatTheLoopReplies) {
  struct Case {
    std::string name;
    Reply reply;
  };
  const std::vector<Case> cases = {
      {"resumed", "pi:/sessions/s1.jsonl"},
      {"nothing resumed", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = core::sync::channel<ColdAttach>(16);
    const KeshdAgentHandle handle(std::move(tx));
    auto resumed = spawn(io_, handle.resume_through_run_loop("c1", "ws-1"));
    // The request reaches the queue only once the spawned coroutine has run, so the receive below
    // depends on this step.
    settle();
    auto item = rx.try_receive();
    ASSERT_TRUE(item.has_value());
    auto* resume = std::get_if<cold_attach::Resume>(&*item);
    ASSERT_NE(resume, nullptr);
    EXPECT_EQ(resume->cloud_session_id, "c1");
    EXPECT_EQ(resume->workspace_id, "ws-1");
    EXPECT_FALSE(resumed->done());  // waits for the reply

    // `send` returns true because the resume is still waiting at the other end.
    EXPECT_TRUE(resume->reply.send(c.reply));
    settle();
    ASSERT_TRUE(resumed->done());
    EXPECT_EQ(resumed->value(), c.reply);
  }
  EXPECT_EQ(logs_.text(), "");
}

// Three ways in which the loop can go away, each of which must end the resume at once instead of
// leaving it to the time limit. The lambdas capture nothing, so they convert to the plain function
// pointers held in the table.
TEST_F(AgentHandleColdAttachTest, AResumeTheLoopCannotAnswerIsNoneWithoutAWarning) {
  using Loop = void (*)(core::sync::Receiver<ColdAttach>&);
  const Loop nothing = [](core::sync::Receiver<ColdAttach>&) {};
  const Loop close = [](core::sync::Receiver<ColdAttach>& rx) { rx.close(); };
  const Loop take_and_drop = [](core::sync::Receiver<ColdAttach>& rx) {
    // The request, together with its reply sender, dies when this lambda returns, and that is what
    // ends the wait.
    auto taken = rx.try_receive();
    ASSERT_TRUE(taken.has_value());
  };
  struct Case {
    std::string name;
    Loop before_send;
    Loop after_send;
  };
  const std::vector<Case> cases = {
      {"queue closed before the send", close, nothing},
      {"request taken, reply dropped", nothing, take_and_drop},
      {"queue closed with the request still queued", nothing, close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = core::sync::channel<ColdAttach>(16);
    c.before_send(rx);
    const KeshdAgentHandle handle(std::move(tx));
    auto resumed = spawn(io_, handle.resume_through_run_loop("c1", "ws-1"));
    settle();
    c.after_send(rx);
    settle();
    ASSERT_TRUE(resumed->done());
    EXPECT_EQ(resumed->value(), std::nullopt);
  }
  // Only a loop that is silent past the limit is worth a warning; one that has gone away is not.
  EXPECT_EQ(logs_.text(), "");
}

// A handle built without a queue still completes both calls: the resume gives none and the record
// simply finishes.
TEST_F(AgentHandleColdAttachTest, WithoutAQueueNothingIsSent) {
  const KeshdAgentHandle handle(std::nullopt);
  auto resumed = spawn(io_, handle.resume_through_run_loop("c1", "ws-1"));
  auto recorded = spawn(io_, handle.record_fresh_session("c1", "ws-1", "pi:/sessions/new.jsonl"));
  settle();
  ASSERT_TRUE(resumed->done() && recorded->done());
  EXPECT_EQ(resumed->value(), std::nullopt);
  recorded->value();
}

TEST_F(AgentHandleColdAttachTest, ALoopSilentPastTheLimitGivesNoneAndOneWarning) {
  auto [tx, rx] = core::sync::channel<ColdAttach>(16);
  // The second argument is how long a resume waits for its reply; one millisecond keeps the test
  // short.
  const KeshdAgentHandle handle(std::move(tx), std::chrono::milliseconds(1));
  auto resumed = spawn(io_, handle.resume_through_run_loop("c1", "ws-1"));
  settle();
  // The loop holds the request and never answers.
  auto held = rx.try_receive();
  // The request has to stay alive in `held`. If it were dropped, the resume would end through the
  // lost reply, which gives none as well but without the warning.
  ASSERT_TRUE(held.has_value());
  // `settle()` does not wait for timers, so `drive` is needed to get past the limit.
  EXPECT_EQ(keshd::testing::drive(io_, resumed), std::nullopt);
  EXPECT_EQ(logs_.lines(), std::vector<std::string>{std::string(kTimeoutWarning) + " cloud_session_id=c1"});
  // An answer that comes too late finds nobody waiting.
  EXPECT_FALSE(std::get<cold_attach::Resume>(*held).reply.send("pi:/sessions/late.jsonl"));
}

TEST_F(AgentHandleColdAttachTest, ARecordReachesTheLoopWithItsBinding) {
  auto [tx, rx] = core::sync::channel<ColdAttach>(16);
  const KeshdAgentHandle handle(std::move(tx));
  auto recorded = spawn(io_, handle.record_fresh_session("c1", "ws-1", "pi:/sessions/new.jsonl"));
  settle();
  // A record carries no reply to wait for, so it is done once queued, before the loop has taken
  // it.
  ASSERT_TRUE(recorded->done());
  recorded->value();
  auto item = rx.try_receive();
  ASSERT_TRUE(item.has_value());
  auto* record = std::get_if<cold_attach::Record>(&*item);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->cloud_session_id, "c1");
  EXPECT_EQ(record->workspace_id, "ws-1");
  EXPECT_EQ(record->acp_session_id, "pi:/sessions/new.jsonl");
}

// The caller is not told that the record was lost: the call completes as usual and nothing is
// logged.
TEST_F(AgentHandleColdAttachTest, ARecordToAClosedQueueIsIgnored) {
  auto [tx, rx] = core::sync::channel<ColdAttach>(16);
  rx.close();
  const KeshdAgentHandle handle(std::move(tx));
  auto recorded = spawn(io_, handle.record_fresh_session("c1", "ws-1", "pi:/sessions/new.jsonl"));
  settle();
  ASSERT_TRUE(recorded->done());
  recorded->value();
  EXPECT_EQ(logs_.text(), "");
}

// Both sends wait for room in a full queue, without a limit of their own.
TEST_F(AgentHandleColdAttachTest, SendsWaitForRoomInAFullQueue) {
  // With room for one item, c0 fills the queue while c1 and c2 wait to send. Taking c0 lets c1 in,
  // and taking c1 lets the resume for c2 in, so the items arrive in the order in which the calls
  // were spawned.
  auto [tx, rx] = core::sync::channel<ColdAttach>(1);
  const KeshdAgentHandle handle(std::move(tx));
  auto recorded = spawn(io_, handle.record_fresh_session("c0", "ws-0", "pi:/sessions/first.jsonl"));
  auto second = spawn(io_, handle.record_fresh_session("c1", "ws-1", "pi:/sessions/second.jsonl"));
  auto resumed = spawn(io_, handle.resume_through_run_loop("c2", "ws-2"));
  settle();
  EXPECT_TRUE(recorded->done());
  EXPECT_FALSE(second->done());
  EXPECT_FALSE(resumed->done());

  for (const char* expected : {"c0", "c1"}) {
    auto item = rx.try_receive();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(std::get<cold_attach::Record>(*item).cloud_session_id, expected);
    // The freed place is filled only when the waiting send gets to run, so the next receive would
    // find the queue empty without this.
    settle();
  }
  // Both sends are through by now; the resume alone is still open, since it needs a reply as well
  // as room.
  EXPECT_TRUE(second->done());
  auto item = rx.try_receive();
  ASSERT_TRUE(item.has_value());
  auto& resume = std::get<cold_attach::Resume>(*item);
  EXPECT_EQ(resume.cloud_session_id, "c2");
  resume.reply.send("pi:/sessions/c2.jsonl");
  settle();
  ASSERT_TRUE(resumed->done());
  EXPECT_EQ(resumed->value(), "pi:/sessions/c2.jsonl");
}

}  // namespace
}  // namespace keshd::channels::agent_handle
