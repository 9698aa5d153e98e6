/*
 * Tests the path of agent events into the runtime: a sender puts frames into an EventSink, whose
 * queue takes them without waiting, and a task on the io_context moves them into a bounded channel
 * of 256. Copies of a sink share one queue. Since the task runs only when the context is polled,
 * the tests decide exactly when frames move, and the backlog counts those that the task has not
 * yet taken. Once the runtime closes its end, the task finishes and later sends are refused.
 */
#include "runtime/events/sink.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "fakes/log_capture.hpp"

namespace keshd::runtime::events {
namespace {

namespace asio = boost::asio;

// The number goes into the model, so a received frame shows its place in the order sent.
AcpEventFrame frame(int n) {
  kesh::AcpEvent event;
  event.model = "m" + std::to_string(n);
  return AcpEventFrame("pi:/sessions/a.jsonl", event);
}

TEST(AcpEventFrame, ReplyToTable) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::optional<std::string> kept;
  };
  // Only the empty string is turned into absent; a blank is not trimmed.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt},
      {"empty counts as absent", std::string(), std::nullopt},
      {"a request id", std::string("req-7"), std::string("req-7")},
      {"blank is kept as given", std::string(" "), std::string(" ")},
  };
  for (const Case& c : cases) {
    AcpEventFrame marked = frame(1).with_reply_to(c.given);
    EXPECT_EQ(marked.reply_to, c.kept) << c.name;
    EXPECT_EQ(marked.acp_session_id, "pi:/sessions/a.jsonl") << c.name;
  }
  EXPECT_FALSE(frame(1).reply_to.has_value());
}

TEST(RuntimeEventChannel, Holds256Frames) {
  auto [sender, receiver] = runtime_event_channel();
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(sender.try_send(frame(i))) << i;
  // With nobody reading, frame 257 is refused with Full at once.
  auto refused = sender.try_send(frame(256));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, core::sync::TrySendError::Full);
}

TEST(EventSink, MovesFramesInOrderIntoTheRuntimeChannel) {
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
  EventSink copy = sink;
  ASSERT_TRUE(sink.send(frame(1)));
  ASSERT_TRUE(copy.send(frame(2)));
  io.poll();
  EXPECT_EQ(receiver.try_receive()->event.model, "m1");
  EXPECT_EQ(receiver.try_receive()->event.model, "m2");
  EXPECT_EQ(sink.backlog(), 0u);
}

TEST(EventSink, NeverWaitsAndWarnsAtEachPowerOfTwoFrom1024) {
  testing::LogCapture log;
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
  // The task moves 256 frames, then waits on the full runtime channel.
  io.poll();
  // No polling happens between these sends, so the backlog climbs to 4200 and passes 1024, 2048
  // and 4096 once each, which gives the three warnings below.
  for (int i = 0; i < 4200; ++i)
    ASSERT_TRUE(sink.send(frame(i)));
  io.poll();
  // 256 frames fill the channel and one more is in the task's hands, already off the backlog: 4200
  // - 257 = 3943.
  EXPECT_EQ(sink.backlog(), 4200u - 256u - 1u) << "the task should hold one frame while it waits";
  EXPECT_EQ(log.count("pi events are backing up: the runtime is not draining them"), 3) << log.text();
  EXPECT_EQ(log.count("backlog=1024"), 1);
  EXPECT_EQ(log.count("backlog=2048"), 1);
  EXPECT_EQ(log.count("backlog=4096"), 1);
  EXPECT_EQ(log.count("session_id=pi:/sessions/a.jsonl"), 3);

  // Draining lets the rest through, in order.
  int next = 0;
  // Each receive frees one slot, and the next poll lets the waiting task fill it. The loop ends
  // when a poll brings nothing more.
  for (;;) {
    io.poll();
    auto got = receiver.try_receive();
    if (!got) break;
    ASSERT_EQ(got->event.model, "m" + std::to_string(next++));
  }
  EXPECT_EQ(next, 4200);
}

TEST(EventSink, RefusesOnceTheRuntimeSideIsGone) {
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
  // This frame is moved while the runtime is still there, which leaves the task idle on an empty
  // queue, where it does not notice the close.
  ASSERT_TRUE(sink.send(frame(1)));
  io.poll();
  receiver.close();
  // The task learns it with its next frame, and ends.
  ASSERT_TRUE(sink.send(frame(2)));
  io.poll();
  auto refused = sink.send(frame(3));
  ASSERT_FALSE(refused);
  // A refused send hands the frame back to the caller.
  EXPECT_EQ(refused.error().event.model, "m3");
}

TEST(EventSink, RefusedFramesStayCountedSoAGoneRuntimeStillWarns) {
  testing::LogCapture log;
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
  receiver.close();
  // Accepted although the receiver is closed, because the sink learns of that only through the
  // task.
  ASSERT_TRUE(sink.send(frame(0)));
  io.poll();  // the task loses that frame and ends
  EXPECT_EQ(sink.backlog(), 0u);
  // Every refused frame still adds one to the backlog, so the 1024th reaches the first warning
  // threshold.
  for (int i = 1; i <= 1024; ++i)
    ASSERT_FALSE(sink.send(frame(i)));
  EXPECT_EQ(sink.backlog(), 1024u);
  EXPECT_EQ(
      log.count("pi events are backing up: the runtime is not draining them session_id=pi:/sessions/a.jsonl "
                "backlog=1024"),
      1)
      << log.text();
}

TEST(EventSink, FramesQueuedWhenTheLastCopyGoesStillReachTheRuntimeInOrder) {
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  {
    // The inner scope destroys the last sink before the task has run at all, so the ten frames are
    // still queued at that point.
    EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(sink.send(frame(i)));
  }
  io.run();  // the task forwards all ten, then ends
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(receiver.try_receive()->event.model, "m" + std::to_string(i));
  // Closed and not merely empty: the task has ended and its sender went with it.
  EXPECT_EQ(receiver.try_receive().error(), core::sync::TryReceiveError::Closed);
}

TEST(EventSink, RefusesWhenTheRuntimeGoesWhileTheTaskWaitsOnAFullChannel) {
  asio::io_context io;
  auto [sender, receiver] = runtime_event_channel();
  EventSink sink = EventSink::forward_to(io.get_executor(), std::move(sender));
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(sink.send(frame(i)));
  io.poll();
  // 300 - 257 = 43 frames remain queued behind the one the task holds.
  ASSERT_EQ(sink.backlog(), 300u - 256u - 1u) << "the task should hold one frame while it waits";
  receiver.close();
  io.poll();
  // Closing wakes the waiting task, so it ends without needing another frame and the very next
  // send is refused.
  EXPECT_FALSE(sink.send(frame(301)));
}

}  // namespace
}  // namespace keshd::runtime::events
