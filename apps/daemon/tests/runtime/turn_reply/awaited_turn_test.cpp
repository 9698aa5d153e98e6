/*
 * Drives the await_turn coroutine by hand on an io_context and a manual clock, so that waits of
 * minutes take no real time. Frames go in through send and time moves through advance; both then
 * poll the io_context, so the coroutine has caught up before a test looks at its result. Each
 * frame reaches two hooks, forward for a copy and ingest for the aggregator, whose messages go
 * back to the coroutine. The last tests run receive_frame_until alone, where a frame, a deadline
 * and a closed channel compete.
 */
#include "runtime/turn_reply/awaited_turn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "core/sync/channel.hpp"
#include "fakes/spawned.hpp"
#include "runtime/turn_aggregator/aggregator.hpp"
#include "runtime/turn_aggregator/notices.hpp"
#include "runtime/turn_reply/frame_wait.hpp"
#include "turn_aggregator/acp_event_builders.hpp"
#include "turn_reply/manual_clock.hpp"

namespace keshd::runtime::turn_reply {
namespace {

namespace asio = boost::asio;
using namespace acp_events;
using std::chrono::seconds;

constexpr const char* kSession = "pi:/sessions/s1.jsonl";

class AwaitedTurnTest : public ::testing::Test {
 protected:
  // The clock outlives the io_context (see manual_clock.hpp).
  ManualTurnClock clock_;
  asio::io_context io_;
  std::pair<events::EventSender, events::EventReceiver> channel_ = events::runtime_event_channel();
  // A reference into channel_, so assigning to it replaces the pair's own sender; that is how
  // tests close the channel.
  events::EventSender& sender_ = channel_.first;
  events::EventReceiver& receiver_ = channel_.second;
  turn_aggregator::TurnAggregator aggregator_;
  std::vector<std::string> forwarded_;  // debug texts of the frames handed on
  // Handed over in start(), so a test that wants a deadline sets it before that call.
  AwaitTurnLimits limits_{.idle_wait = seconds(180)};

  // The lambdas capture the fixture by pointer and must not outlive it.
  AwaitTurnHooks hooks() {
    AwaitTurnHooks hooks;
    hooks.forward = [this](const events::AcpEventFrame& frame) {
      forwarded_.push_back(frame.event.debug_text());
    };
    hooks.ingest = [this](const events::AcpEventFrame& frame) { return aggregator_.ingest(frame.event); };
    return hooks;
  }

  // The poll runs the coroutine up to its first wait, so that later clock steps count towards that
  // wait.
  std::shared_ptr<testing::Spawned<AwaitedTurn>> start() {
    auto turn = testing::spawn(io_, await_turn(receiver_, clock_, limits_, hooks()));
    poll();
    return turn;
  }

  // Runs what is ready; the io_context stops whenever it runs out of work.
  void poll() {
    // Without restart(), poll() on a stopped io_context returns at once and nothing queued would
    // run.
    io_.restart();
    io_.poll();
  }

  // Polling after each frame lets the coroutine handle it before the next is sent. A failed
  // ASSERT_TRUE leaves only this helper, not the test that called it.
  void send(const kesh::AcpEvent& event) {
    ASSERT_TRUE(sender_.try_send(events::AcpEventFrame(kSession, event)));
    poll();
  }

  // Moves the clock in a single jump before anything runs, so tests that probe a limit take two
  // steps, such as 179 s and then 1 s.
  void advance(Duration by) {
    clock_.advance(by);
    poll();
  }
};

// The aggregator emits the text before the tool call and the final text as separate messages; the
// awaited reply joins them with a blank line.
TEST_F(AwaitedTurnTest, ATurnThatEndsGivesItsFinalReply) {
  auto turn = start();
  send(output("Let me check."));
  send(tool_use("t1", "bash"));
  send(tool_result("t1", true, "ok"));
  send(output("All "));
  ASSERT_FALSE(turn->done());
  send(output("good."));
  send(turn_end());
  ASSERT_TRUE(turn->done());
  AwaitedTurn& result = turn->value();
  EXPECT_EQ(result.end, TurnEnd::Completed);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->content, "Let me check.\n\nAll good.");
  EXPECT_EQ(result.reply->metadata, "");
  EXPECT_FALSE(result.reply->turn_id.empty());
  EXPECT_TRUE(result.reply->cloud_persist);
  EXPECT_EQ(forwarded_.size(), 6u) << "every frame is handed on";
  EXPECT_FALSE(aggregator_.has_open_turn()) << "the aggregator saw the turn end";
}

// A reply object is still present here with empty content, unlike in a silent timeout, where there
// is none.
TEST_F(AwaitedTurnTest, ATurnWithoutWrittenAnswerEndsWithTheNoticeMetadataOnly) {
  auto turn = start();
  send(tool_use("t1", "bash"));
  send(tool_result("t1", true, "ok"));
  send(turn_end());
  ASSERT_TRUE(turn->done());
  const AwaitedTurn& result = turn->value();
  EXPECT_EQ(result.end, TurnEnd::Completed);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->content, "") << "the notice is for the agent, not the caller";
  EXPECT_EQ(result.reply->metadata, turn_aggregator::kNoFinalReplyMetadata);
}

// The steps add up to 519 s before the last check, far over the 180 s limit, because the wait is
// measured from the latest frame. One more second makes 180 s of silence, and the text collected
// so far becomes the reply.
TEST_F(AwaitedTurnTest, EachFrameRenewsTheIdleWait) {
  auto turn = start();
  advance(seconds(170));
  send(output("still "));
  advance(seconds(170));
  send(output("working"));
  advance(seconds(179));
  EXPECT_FALSE(turn->done());
  advance(seconds(1));
  ASSERT_TRUE(turn->done());
  const AwaitedTurn& result = turn->value();
  EXPECT_EQ(result.end, TurnEnd::TimedOut);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->content, "still working");
  EXPECT_EQ(result.reply->metadata, R"({"turn_status":"interrupted"})");
  EXPECT_EQ(clock_.sleepers(), 0u) << "no wait is left behind";
}

// A turn start brings no text, so there is nothing to salvage and failure is set in place of a
// reply.
TEST_F(AwaitedTurnTest, ASilentTurnTimesOutWithNothingToShow) {
  auto turn = start();
  send(turn_start());
  advance(seconds(180));
  ASSERT_TRUE(turn->done());
  const AwaitedTurn& result = turn->value();
  EXPECT_EQ(result.end, TurnEnd::TimedOut);
  EXPECT_FALSE(result.reply);
  EXPECT_EQ(result.failure, "ACP turn timed out");
}

// The bash call declares no timeout, so it sets no shorter limit either, and the plain 180 s
// apply. Text emitted before the tool call is still returned.
TEST_F(AwaitedTurnTest, APendingApprovalDoesNotStretchTheIdleWait) {
  auto turn = start();
  send(output("I need to run a command."));
  send(tool_use("t1", "bash"));
  send(permission_request("p1"));
  advance(seconds(179));
  EXPECT_FALSE(turn->done());
  advance(seconds(1));
  ASSERT_TRUE(turn->done());
  EXPECT_EQ(turn->value().end, TurnEnd::TimedOut);
  ASSERT_TRUE(turn->value().reply);
  EXPECT_EQ(turn->value().reply->content, "I need to run a command.");
}

// The mark must be set before turn_end is ingested, since the aggregator uses it when closing the
// turn. The end is Completed because turn_end did arrive; only the metadata tells of the timeout.
TEST_F(AwaitedTurnTest, AnApprovalTimeoutDetachClosesTheTurnWithItsMetadata) {
  auto turn = start();
  send(output("I need to run a command."));
  send(tool_use("t1", "bash"));
  send(permission_request("p1"));
  // The idle sweeper detaches the runtime that waited for the approval.
  aggregator_.mark_idle_timeout(/*approval=*/true);
  send(turn_end());
  ASSERT_TRUE(turn->done());
  const AwaitedTurn& result = turn->value();
  EXPECT_EQ(result.end, TurnEnd::Completed);
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->content, "I need to run a command.");
  EXPECT_EQ(result.reply->metadata, turn_aggregator::kApprovalTimeoutMetadata);
}

// The timeout is read from the raw input JSON here, and from a string in params in the next test.
// The resulting 35 s lie well below the idle limit of 180 s, so this deadline is the one that
// fires.
TEST_F(AwaitedTurnTest, ARunningToolsDeadlineCutsTheWaitShort) {
  auto turn = start();
  send(tool_use("t1", "bash", R"({"command":"make","timeout":20})"));
  advance(seconds(34));
  EXPECT_FALSE(turn->done());
  advance(seconds(1));
  ASSERT_TRUE(turn->done()) << "the deadline is the declared 20 s plus 15 s of grace";
  EXPECT_EQ(turn->value().end, TurnEnd::TimedOut);
}

// Once the result is in, the tool's 35 s no longer count and the idle limit applies again, so 100
// s of silence do not end the turn.
TEST_F(AwaitedTurnTest, AToolsResultLiftsItsDeadline) {
  auto turn = start();
  send(tool_use("t1", "bash", "", {{"timeout", "20"}}));
  send(tool_result("t1", true, "built"));
  advance(seconds(100));
  EXPECT_FALSE(turn->done());
  send(output("Built."));
  send(turn_end());
  ASSERT_TRUE(turn->done());
  EXPECT_EQ(turn->value().end, TurnEnd::Completed);
  EXPECT_EQ(turn->value().reply->content, "Built.");
}

// Frames renew the idle wait but not this fixed instant: five rounds of 10 s reach 50 s with the
// turn still open, and the next 10 s reach the 60 s limit.
TEST_F(AwaitedTurnTest, TheCallersOwnDeadlineEndsABusyTurn) {
  limits_.deadline = clock_.now() + seconds(60);
  auto turn = start();
  for (int i = 0; i < 5; ++i) {
    send(output("."));
    advance(seconds(10));
  }
  EXPECT_FALSE(turn->done());
  advance(seconds(10));
  ASSERT_TRUE(turn->done());
  EXPECT_EQ(turn->value().end, TurnEnd::TimedOut);
  EXPECT_EQ(turn->value().reply->content, ".....");
}

// Only the first row has a turn_end; in the others the error itself ends the wait. A provider
// failure after text is Salvaged with failure left empty, and without text failure takes the
// details. An interruption gives no reply even after text, and with empty details failure falls
// back to the message.
TEST_F(AwaitedTurnTest, AgentErrorsTable) {
  struct Case {
    const char* name;
    std::vector<kesh::AcpEvent> events;
    TurnEnd end;
    std::string reply;  // empty: none
    std::string failure;
  };
  const Case cases[] = {
      {"an extension error is ignored",
       {output("Fine."), error("pi extension error", "hook"), turn_end()},
       TurnEnd::Completed,
       "Fine.",
       ""},
      {"a provider failure after text salvages it",
       {output("Partial"), error("model provider error", "overloaded")},
       TurnEnd::Salvaged,
       "Partial",
       ""},
      {"a provider failure with nothing collected fails",
       {error("model provider error", "overloaded")},
       TurnEnd::Failed,
       "",
       "overloaded"},
      {"an interruption fails even after text",
       {output("Partial"), error("MessageAbortedError", "")},
       TurnEnd::Failed,
       "",
       "MessageAbortedError"},
  };
  for (const Case& c : cases) {
    // Each row needs its own channel and aggregator, because most rows stop without a turn_end to
    // close the aggregator's turn.
    auto [sender, receiver] = events::runtime_event_channel();
    turn_aggregator::TurnAggregator aggregator;
    std::size_t handed_on = 0;
    AwaitTurnHooks hooks;
    hooks.forward = [&](const events::AcpEventFrame&) { ++handed_on; };
    hooks.ingest = [&](const events::AcpEventFrame& frame) { return aggregator.ingest(frame.event); };
    auto turn = testing::spawn(io_, await_turn(receiver, clock_, limits_, hooks));
    // The frames are all queued before the first poll, so the coroutine works through them in one
    // go.
    for (const kesh::AcpEvent& event : c.events)
      ASSERT_TRUE(sender.try_send(events::AcpEventFrame(kSession, event)));
    poll();
    ASSERT_TRUE(turn->done()) << c.name;
    const AwaitedTurn& result = turn->value();
    EXPECT_EQ(result.end, c.end) << c.name;
    EXPECT_EQ(result.reply ? result.reply->content : "", c.reply) << c.name;
    EXPECT_EQ(result.failure, c.failure) << c.name;
    EXPECT_EQ(handed_on, c.events.size()) << c.name << ": the ending frame is handed on too";
  }
}

TEST_F(AwaitedTurnTest, FramesThatEndBeforeTheTurnDoAreSalvaged) {
  auto turn = start();
  send(output("half"));
  // Destroys the channel's only sender, which closes the channel for the receiver.
  sender_ = events::EventSender();
  poll();
  ASSERT_TRUE(turn->done());
  EXPECT_EQ(turn->value().end, TurnEnd::Closed);
  ASSERT_TRUE(turn->value().reply);
  EXPECT_EQ(turn->value().reply->content, "half");
}

// 1500 outputs and one turn_end make 1501 copies for 1024 places, so 477 are dropped, while the
// reply still holds all 1500 characters because it is built through ingest.
TEST_F(AwaitedTurnTest, AFullHandOffChannelDropsCopiesWithoutHoldingTheTurnUp) {
  // The run loop's channel of 1024 items, never drained during the turn.
  auto [handoff, run_loop] = core::sync::channel<kesh::AcpEvent>(1024);
  std::size_t dropped = 0;
  AwaitTurnHooks hooks = this->hooks();
  hooks.forward = [&handoff, &dropped](const events::AcpEventFrame& frame) {
    // try_send never waits: on a full channel it returns false at once, and the copy is only
    // counted.
    if (!handoff.try_send(frame.event)) ++dropped;
  };
  auto turn = testing::spawn(io_, await_turn(receiver_, clock_, limits_, hooks));
  for (int batch = 0; batch < 6; ++batch) {
    // Polling after each batch keeps at most 250 frames waiting in the event channel.
    for (int i = 0; i < 250; ++i)
      ASSERT_TRUE(sender_.try_send(events::AcpEventFrame(kSession, output("x"))));
    poll();
  }
  send(turn_end());
  ASSERT_TRUE(turn->done());
  EXPECT_EQ(turn->value().end, TurnEnd::Completed);
  EXPECT_EQ(turn->value().reply->content, std::string(1500, 'x'));
  EXPECT_EQ(dropped, 1501u - 1024u);
  // The oldest copies are the ones kept.
  for (int i = 0; i < 1024; ++i)
    ASSERT_TRUE(run_loop.try_receive()) << i;
  EXPECT_FALSE(run_loop.try_receive());
}

// --- receiving with a deadline

using FrameOrEnd = std::expected<events::AcpEventFrame, FrameWaitEnd>;

// The frame wait, in a form a test can spawn (its result must have a default).
asio::awaitable<std::optional<FrameOrEnd>> receive_once(events::EventReceiver& receiver, TurnClock& clock,
                                                        Instant deadline) {
  // Returning wraps the result in the optional, so tests dereference twice: *got->value() is the
  // expected, and one step further is the frame.
  FrameOrEnd got = co_await receive_frame_until(receiver, clock, deadline);
  co_return got;
}

// A frame already queued wins even when the deadline passed a second before the wait began. With
// the queue empty, a deadline equal to now already counts as reached.
TEST_F(AwaitedTurnTest, AQueuedFrameIsDeliveredEvenPastTheDeadline) {
  ASSERT_TRUE(sender_.try_send(events::AcpEventFrame(kSession, output("late"))));
  auto got = testing::spawn(io_, receive_once(receiver_, clock_, clock_.now() - seconds(1)));
  poll();
  ASSERT_TRUE(got->done());
  ASSERT_TRUE(*got->value());
  EXPECT_EQ((*got->value())->event, output("late"));

  auto none = testing::spawn(io_, receive_once(receiver_, clock_, clock_.now()));
  poll();
  ASSERT_TRUE(none->done());
  EXPECT_EQ(*none->value(), std::unexpected(FrameWaitEnd::TimedOut));
}

TEST_F(AwaitedTurnTest, AFrameArrivingAsTheDeadlineComesIsNotLost) {
  auto got = testing::spawn(io_, receive_once(receiver_, clock_, clock_.now() + seconds(5)));
  poll();
  ASSERT_FALSE(got->done());
  // Both waits are due in the same poll, the deadline first.
  clock_.advance(seconds(5));
  // Sent before any poll, which is why clock_.advance is called above instead of the fixture's
  // advance: that one would poll and let the timeout finish alone.
  ASSERT_TRUE(sender_.try_send(events::AcpEventFrame(kSession, output("just in time"))));
  poll();
  ASSERT_TRUE(got->done());
  ASSERT_TRUE(*got->value()) << "the frame was taken off the channel and dropped";
  EXPECT_EQ((*got->value())->event, output("just in time"));
  EXPECT_EQ(clock_.sleepers(), 0u);
}

// The clock does not move during this test, so the wait can end only through the closed channel.
TEST_F(AwaitedTurnTest, AClosedReceiverEndsTheWait) {
  auto got = testing::spawn(io_, receive_once(receiver_, clock_, clock_.now() + seconds(5)));
  poll();
  ASSERT_FALSE(got->done());
  sender_ = events::EventSender();
  poll();
  ASSERT_TRUE(got->done());
  EXPECT_EQ(*got->value(), std::unexpected(FrameWaitEnd::Closed));
  EXPECT_EQ(clock_.sleepers(), 0u) << "the deadline's wait was cancelled";
}

}  // namespace
}  // namespace keshd::runtime::turn_reply
