/*
 * Checks what a supervisor and its worker share: the heartbeat's clock, the channel ends made for
 * a new worker, and the handle that joins or aborts a coroutine. The join tests drive a local
 * io_context by hand, so a coroutine moves on only inside poll() and the state between two polls
 * can be asserted without threads or real waiting.
 */
#include "mqtt/supervisor/worker_types.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "fakes/spawned.hpp"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
using keshd::testing::spawn;

TEST(MqttHeartbeat, NowIsWallClockMilliseconds) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::uint64_t now = MqttHeartbeat::now_ms();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Both bounds are inclusive because the three readings can fall within the same millisecond.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_LE(now, static_cast<std::uint64_t>(after));
  MqttHeartbeat beat(now);
  EXPECT_EQ(beat.last_beat_ms.load(), now);
  EXPECT_EQ(beat.poll_pending_since_ms.load(), 0u);
}

TEST(WorkerChannels, CarryEachKindToTheWorkerWithTheirBounds) {
  auto [handle, inputs] = make_worker_channels();
  EXPECT_TRUE(handle.task.finished());  // not spawned yet

  // Control holds 32 messages, then refuses without waiting.
  for (std::size_t i = 0; i < kWorkerControlCapacity; ++i) {
    // `answer` is destroyed at the end of each pass, yet its message keeps a slot: the bound
    // counts queued messages, not callers still waiting for a reply.
    auto [reply, answer] = core::sync::oneshot<bool>();
    WorkerControl message =
        worker_control::MarkReady{.generation = i, .worker_generation = 0, .reply = std::move(reply)};
    ASSERT_TRUE(handle.control.try_send(std::move(message)).has_value()) << i;
  }
  auto [spare, spare_answer] = core::sync::oneshot<bool>();
  auto refused = handle.control.try_send(worker_control::MarkReady{.reply = std::move(spare)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, core::sync::TrySendError::Full);

  // Dispositions still go through while control is full, so a backlog of one kind does not hold up
  // the other.
  ASSERT_TRUE(
      handle.dispositions.try_send(InboundDisposition{7, disposition::DeadLetter{"bad"}}).has_value());
  auto verdict = inputs.dispositions.try_receive();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, (InboundDisposition{7, disposition::DeadLetter{"bad"}}));

  // Dropping the worker's ends closes the supervisor's.
  { const WorkerInputs gone = std::move(inputs); }
  // `inputs` itself lives until the test returns, so its ends were moved into a local whose
  // destruction at the brace closes them.
  EXPECT_TRUE(handle.commands.is_closed());
  EXPECT_TRUE(handle.dispositions.is_closed());
  EXPECT_TRUE(handle.control.is_closed());
  EXPECT_TRUE(handle.stop.is_closed());
}

TEST(JoinHandle, JoinCompletesWhenTheBodyEnds) {
  asio::io_context io;
  auto [stop, stopped] = core::sync::oneshot<std::monostate>();
  // The receiver is a parameter rather than a capture, so it is moved into the coroutine frame and
  // lives as long as the body.
  auto body = [](core::sync::OneshotReceiver<std::monostate> stopped) -> asio::awaitable<void> {
    co_await stopped.receive();
  };
  JoinHandle task = JoinHandle::spawn(io.get_executor(), body(std::move(stopped)));
  auto joined = spawn(io, task.join());
  io.poll();
  EXPECT_FALSE(task.finished());
  EXPECT_FALSE(joined->done());
  stop.send(std::monostate{});
  // Sending only makes the body ready; this poll resumes it and then the join waiting on it.
  io.poll();
  EXPECT_TRUE(task.finished());
  EXPECT_TRUE(joined->done());
}

TEST(JoinHandle, AbortEndsABodyThatIgnoresItsStop) {
  asio::io_context io;
  auto body = []() -> asio::awaitable<void> {
    // Waits far longer than any test runs; only an abort ends it.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await forever.async_wait(asio::use_awaitable);
  };
  JoinHandle task = JoinHandle::spawn(io.get_executor(), body());
  io.poll();
  EXPECT_FALSE(task.finished());
  task.abort();
  // A cancelled timer wait still completes through the context, so the end shows only after
  // another poll.
  io.poll();
  EXPECT_TRUE(task.finished());
  // Joining an ended task completes at once.
  auto joined = spawn(io, task.join());
  // A context that has run out of work is stopped, and poll() on it returns at once; restart()
  // lets the join spawned above run.
  io.restart();
  io.poll();
  EXPECT_TRUE(joined->done());
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
