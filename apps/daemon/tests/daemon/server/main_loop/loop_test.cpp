/*
 * Exercises the main loop, which serves one ready source per round and ends with a StopReason,
 * either from a handler or from the closing of a queue marked to stop it. Handlers write to a
 * shared log, which makes the serving order visible. The tick source is tested alone with a clock
 * moved by hand. The shutdown watch is tested for cutting waits short while leaving the signal for
 * the loop to find.
 */
#include "daemon/server/main_loop/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "daemon/server/main_loop/shutdown_watch.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::main_loop {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::drive_until;
using keshd::testing::spawn;

using Log = std::shared_ptr<std::vector<std::string>>;

// The returned lambda owns the log pointer and the name, but its coroutine reaches them through
// the lambda object. The handler must therefore stay alive until each coroutine it started has
// finished.
QueueSource<int>::Handler record(Log log, std::string name) {
  return [log, name](int value) -> asio::awaitable<Next> {
    log->push_back(name + std::to_string(value));
    co_return Next::proceed();
  };
}

QueueSource<std::monostate>::Handler stop_on(StopReason reason) {
  return [reason](std::monostate) -> asio::awaitable<Next> { co_return Next::end(reason); };
}

TEST(MainLoop, EveryReadySourceWinsRoundsAndNothingIsLost) {
  asio::io_context io;
  auto log = std::make_shared<std::vector<std::string>>();
  auto [a_tx, a_rx] = core::sync::channel<int>(16);
  auto [b_tx, b_rx] = core::sync::channel<int>(16);
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(a_tx.try_send(i));
    ASSERT_TRUE(b_tx.try_send(i));
  }
  std::vector<std::unique_ptr<LoopSource>> sources;
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(a_rx), record(log, "a")));
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(b_rx), record(log, "b")));
  sources.push_back(std::make_unique<QueueSource<std::monostate>>(std::move(stop_rx),
                                                                  stop_on(StopReason::ShutdownCommand)));
  // Round-robin start positions: a, b, a, b... each starting point takes its own source.
  auto position = std::make_shared<std::size_t>(0);
  auto loop = spawn(
      io, run_main_loop(std::move(sources), [position](std::size_t n) { return (*position)++ % (n - 1); }));
  // The loop does not end by itself while its queues are open, so it is driven until all twenty
  // items are logged, and the stop is sent only afterwards.
  ASSERT_TRUE(drive_until(io, [&] { return log->size() == 20; }));
  // Interleaved: neither queue waited for the other to drain.
  EXPECT_EQ((*log)[0], "a0");
  EXPECT_EQ((*log)[1], "b0");
  EXPECT_EQ((*log)[2], "a1");
  EXPECT_EQ(log->back(), "b9");
  ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
  EXPECT_EQ(drive(io, loop), StopReason::ShutdownCommand);
}

TEST(MainLoop, AReadyShutdownIsTakenEvenWhileAnotherQueueStaysBusy) {
  asio::io_context io;
  auto log = std::make_shared<std::vector<std::string>>();
  // The capacity is above the 4000 items, so no send fails on a full queue before the loop has
  // started.
  auto [busy_tx, busy_rx] = core::sync::channel<int>(4096);
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  for (int i = 0; i < 4000; ++i)
    ASSERT_TRUE(busy_tx.try_send(i));
  ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
  std::vector<std::unique_ptr<LoopSource>> sources;
  // The busy source is first in the list, so a loop that always began at index 0 would log all
  // 4000 items before it reached the stop.
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(busy_rx), record(log, "")));
  sources.push_back(
      std::make_unique<QueueSource<std::monostate>>(std::move(stop_rx), stop_on(StopReason::ShutdownSignal)));
  EXPECT_EQ(drive(io, spawn(io, run_main_loop(std::move(sources)))), StopReason::ShutdownSignal);
  // The random start gives the signal its turn long before the queue drains;
  // the items left are dropped with the loop.
  EXPECT_LT(log->size(), 200u);
}

// The queues differ in what closing means. The plan and work sources use the default, which drops
// a closed queue from the loop, while the event source ends the loop with the reason it was given.
TEST(MainLoop, ClosedQueuesEitherStopTheLoopOrAreLeftOut) {
  asio::io_context io;
  auto log = std::make_shared<std::vector<std::string>>();
  auto [plans_tx, plans_rx] = core::sync::channel<int>(16);
  auto [events_tx, events_rx] = core::sync::channel<int>(16);
  auto [work_tx, work_rx] = core::sync::channel<int>(16);
  ASSERT_TRUE(plans_tx.try_send(7));
  plans_tx = {};  // the planner finished: its queue closes after its last plan
  std::vector<std::unique_ptr<LoopSource>> sources;
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(plans_rx), record(log, "plan")));
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(events_rx), record(log, "event"),
                                                       OnClosed::Stop, StopReason::SupervisorEnded));
  sources.push_back(std::make_unique<QueueSource<int>>(std::move(work_rx), record(log, "work")));
  auto loop = spawn(io, run_main_loop(std::move(sources)));
  ASSERT_TRUE(drive_until(io, [&] { return log->size() == 1; }));
  EXPECT_EQ((*log)[0], "plan7");
  // With the plan queue closed the loop still serves the others, and waits
  // quietly (no busy spin over the closed queue) until one has work.
  io.run_for(std::chrono::milliseconds(50));
  // Sent after the loop has gone idle, so this checks that a waiting loop wakes for a source that
  // is still open.
  ASSERT_TRUE(work_tx.try_send(1));
  ASSERT_TRUE(drive_until(io, [&] { return log->size() == 2; }));
  EXPECT_FALSE(loop->done());
  // Dropping the last sender closes the event queue. No item is needed: the closing alone ends the
  // loop with SupervisorEnded.
  events_tx = {};
  EXPECT_EQ(drive(io, loop), StopReason::SupervisorEnded);
}

TEST(MainLoop, TicksFireAtOnceThenEveryPeriodWithoutCatchingUp) {
  // The source reads this variable through a reference, so time moves only where the test adds to
  // it and no real waiting is involved.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int ticks = 0;
  TickSource tick(
      std::chrono::milliseconds(50),
      [&]() -> asio::awaitable<void> {
        ++ticks;
        co_return;
      },
      [&] { return now; });
  asio::io_context io;
  auto run = [&](Work work) { drive(io, spawn(io, work())); };
  // take() hands out the work and moves the schedule on, whether or not the work is run. Four
  // takes succeed in this test but only this first one is run, which is why the count ends at 1.
  auto first = tick.take();
  ASSERT_TRUE(first);
  run(*first);
  EXPECT_FALSE(tick.take());
  // 49 ms after the first tick is still inside the 50 ms period; one more millisecond reaches it
  // exactly, and that already counts as due.
  now += std::chrono::milliseconds(49);
  EXPECT_FALSE(tick.take());
  now += std::chrono::milliseconds(1);
  ASSERT_TRUE(tick.take());
  // Half a second late: one tick now, the next one a whole period later.
  now += std::chrono::milliseconds(500);
  ASSERT_TRUE(tick.take());
  // Ten periods went by in the 500 ms, yet a second take at the same moment gives nothing, so
  // missed ticks are not made up.
  EXPECT_FALSE(tick.take());
  now += std::chrono::milliseconds(50);
  EXPECT_TRUE(tick.take());
  EXPECT_EQ(ticks, 1);
}

TEST(ShutdownWatch, WaitsEndOnTheSignalAndTheLoopStillSeesIt) {
  asio::io_context io;
  auto [tx, rx] = core::sync::channel<std::monostate>(1);
  ShutdownWatch watch(std::move(rx));
  // A wait that runs out returns false and leaves the watch usable for the next one.
  EXPECT_FALSE(drive(io, spawn(io, watch.wait_for(std::chrono::milliseconds(10)))));
  auto waiting = spawn(io, watch.wait_for(std::chrono::hours(1)));
  // Lets the second wait suspend before the signal is sent, so the test covers waking a sleeping
  // wait and not just finding a signal that is already there.
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(tx.try_send(std::monostate{}));
  EXPECT_TRUE(drive(io, waiting));
  // The receiver taken from the watch still yields the signal that ended the wait; if waiting used
  // it up, the loop would miss the shutdown.
  auto again = watch.take();
  auto seen = again.try_receive();
  EXPECT_TRUE(seen.has_value());
}

TEST(ShutdownWatch, NextOfGivesItemsUntilTheSignal) {
  asio::io_context io;
  auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
  auto [tx, rx] = core::sync::channel<int>(4);
  ShutdownWatch watch(std::move(stop_rx));
  ASSERT_TRUE(tx.try_send(3));
  EXPECT_EQ(drive(io, spawn(io, watch.next_of(rx))), std::optional(3));
  // The queue is now empty but its sender is still alive, so the nullopt that follows comes from
  // the signal and not from a closed queue.
  auto waiting = spawn(io, watch.next_of(rx));
  io.run_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stop_tx.try_send(std::monostate{}));
  EXPECT_EQ(drive(io, waiting), std::nullopt);
  EXPECT_TRUE(watch.fired());
}

}  // namespace
}  // namespace keshd::daemon::server::main_loop
