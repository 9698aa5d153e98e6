/*
 * Exercises the copy of an agent's live events that goes to whoever has checked out a turn, and
 * receiving with a deadline from the runtime channel. forward_checked_out_turn_event wraps a
 * frame's event with the agent id and puts it on a bounded channel without waiting, so a slow or
 * absent reader costs frames but does not hold up the sender. The channels are read directly with
 * try_receive; just the deadline test needs an io_context.
 */
#include "runtime/events/checked_out_turn_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::runtime::events {
namespace {

namespace asio = boost::asio;

// Fills nested fields as well as the model, so comparing events shows that the whole event was
// copied.
AcpEventFrame frame_of(std::string session, std::string model) {
  kesh::AcpEvent event;
  event.model = std::move(model);
  kesh::AcpToolUse use;
  use.tool_id = "c1";
  use.params = {{"path", "/x"}};
  use.locations = {{.path = "/x", .line = 3}};
  event.event = kesh::AcpEvent::ToolUse{std::move(use)};
  return AcpEventFrame(std::move(session), std::move(event)).with_reply_to("req-1");
}

TEST(CheckedOutTurnEvent, CarriesACopyAndTheSessionOnlyWhenItIsAnotherOne) {
  struct Case {
    const char* name;
    std::string frame_session;
    std::optional<std::string> carried;
  };
  // The session is carried only if it is set and differs from the expected one; a reader takes
  // nullopt to mean the main session.
  const std::vector<Case> cases = {
      {"the expected session", "pi:/main.jsonl", std::nullopt},
      {"no session", "", std::nullopt},
      {"a child session", "pi:/child.jsonl", std::string("pi:/child.jsonl")},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = checked_out_turn_channel();
    const AcpEventFrame frame = frame_of(c.frame_session, "m");
    forward_checked_out_turn_event(sender, "agent-1", "pi:/main.jsonl", frame);
    auto got = receiver.try_receive();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->agent_id, "agent-1") << c.name;
    EXPECT_EQ(got->event, frame.event) << c.name;
    EXPECT_EQ(got->acp_session_id, c.carried) << c.name;
  }
}

TEST(CheckedOutTurnEvent, AFullOrClosedChannelDropsTheNewestCopy) {
  keshd::testing::LogCapture log;
  auto [sender, receiver] = checked_out_turn_channel();
  // Exactly the capacity fits without a log line. The models are numbered so that the reads below
  // can tell which frames survived.
  for (std::size_t i = 0; i < kCheckedOutTurnCapacity; ++i)
    forward_checked_out_turn_event(sender, "agent-1", "s", frame_of("s", std::to_string(i)));
  EXPECT_EQ(log.text(), "");
  forward_checked_out_turn_event(sender, "agent-1", "s", frame_of("s", "newest"));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"debug checked-out turn: live event channel full; dropping one "
                                     "streaming frame agent_id=agent-1"});
  // Frames 0 up to the capacity are all there in order, so the one dropped was the newest and
  // nothing queued was pushed out.
  for (std::size_t i = 0; i < kCheckedOutTurnCapacity; ++i)
    EXPECT_EQ(receiver.try_receive()->event.model, std::to_string(i));
  EXPECT_FALSE(receiver.try_receive());

  // A closed channel is handled like a full one: the frame is dropped with one more log line, and
  // the caller sees no error.
  receiver.close();
  forward_checked_out_turn_event(sender, "agent-1", "s", frame_of("s", "late"));
  EXPECT_EQ(log.lines().size(), 2u);
  // Without a channel nothing happens at all.
  forward_checked_out_turn_event(std::nullopt, "agent-1", "s", frame_of("s", "none"));
  EXPECT_EQ(log.lines().size(), 2u);
}

// The model of the frame received, or why there was none.
asio::awaitable<std::expected<std::string, core::sync::ReceiveUntilError>> model_until(
    EventReceiver& receiver, std::chrono::steady_clock::time_point deadline) {
  std::expected<AcpEventFrame, core::sync::ReceiveUntilError> got = co_await receiver.receive_until(deadline);
  if (!got) co_return std::unexpected(got.error());
  co_return got->event.model;
}

TEST(CheckedOutReceive, AFrameQueuedBeforeTheDeadlineIsDeliveredAfterIt) {
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  ASSERT_TRUE(sender.try_send(frame_of("s", "queued")));
  // The deadline has passed before the first receive starts, so the outcome depends only on
  // whether a frame is queued.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto got = keshd::testing::spawn(io, model_until(receiver, past));
  io.run();
  EXPECT_EQ(got->value(), "queued") << "a frame, not timed out";
  // run() leaves the context stopped once it is out of work; without restart() the second
  // coroutine would not run.
  io.restart();
  auto timed_out = keshd::testing::spawn(io, model_until(receiver, past));
  io.run();
  // The queue is now empty, so the same past deadline gives TimedOut.
  EXPECT_EQ(timed_out->value().error(), core::sync::ReceiveUntilError::TimedOut);
}

}  // namespace
}  // namespace keshd::runtime::events
