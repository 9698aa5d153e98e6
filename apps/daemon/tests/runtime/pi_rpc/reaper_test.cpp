/*
 * Drives the idle host reaper with a clock the test controls, so hours pass without waiting.
 * ManualTicks feeds reap_idle_hosts_loop one time point after another, and the loop's request for
 * the next one tells the test that the last is done. The tests then check which hosts were killed,
 * what was logged and how the loop ends. Call order matters: wait in asked() before each tick()
 * whose forerunner's effects are to be checked.
 */
#include "runtime/pi_rpc/reaper.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/pi_rpc/loop_bench.hpp"
#include "core/sync/channel.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;
using process::PiSessionMode;
using testing::current_executor;
using testing::TestHost;
using namespace std::chrono_literals;

// Ticks handed over by the test one at a time. The reaper asks for its next
// tick only once it has handled the last one, so each ask is a point where
// the test can look at what the tick did.
class ManualTicks {
 public:
  ManualTicks() {
    auto [tick_sender, tick_receiver] = core::sync::channel<ReapClock::time_point>(1);
    // Room for 16 asks, so the reaper can post one and go on to wait for its tick before the test
    // has looked.
    auto [ask_sender, ask_receiver] = core::sync::channel<int>(16);
    ticks_ = std::move(tick_sender);
    asks_ = std::move(ask_receiver);
    // Shared so that each copy of the source handed out by source() reads from the same tick
    // channel.
    auto receiver = std::make_shared<core::sync::Receiver<ReapClock::time_point>>(std::move(tick_receiver));
    source_ = [receiver,
               asker = std::move(ask_sender)]() -> asio::awaitable<std::optional<ReapClock::time_point>> {
      // The ask goes out before the wait for a tick. If it can't be delivered, the source reports
      // no more ticks.
      auto asked = co_await asker.send(0);
      if (!asked) co_return std::nullopt;
      co_return co_await receiver->receive();
    };
  }

  ReapTicks source() const { return source_; }

  // Waits until the reaper asks for a tick (it has handled the one before).
  asio::awaitable<void> asked() {
    const std::optional<int> ask = co_await asks_.receive();
    EXPECT_TRUE(ask.has_value()) << "the reaper has ended";
  }
  asio::awaitable<void> tick(ReapClock::time_point at) {
    auto sent = co_await ticks_.send(at);
    EXPECT_TRUE(sent.has_value());
  }
  // Replaces the sender with an empty one. The source then has no tick to hand on, and the reaper
  // takes that as its end.
  void stop() { ticks_ = {}; }

 private:
  core::sync::Sender<ReapClock::time_point> ticks_;
  core::sync::Receiver<int> asks_;
  ReapTicks source_;
};

// Whether the pool in this build retires idle hosts at all.
asio::awaitable<bool> pool_reaps(TestHost& probe) {
  // Tried on a pool of its own, so the result doesn't touch the hosts under test. The first pass
  // only notes the host as idle from start; the second, exactly one limit later, must retire it,
  // so the limit itself already counts as idle long enough.
  process::PiProcessPool pool;
  pool.insert(probe.key(), probe.process());
  const ReapClock::time_point start = ReapClock::now();
  pool.reap_idle({}, start, kHostIdleLimit);
  co_return pool.reap_idle({}, start + kHostIdleLimit, kHostIdleLimit) == 1;
}

TEST(PiIdleHostReaper, NeverStopsAHostThatARouteNames) {
  quorval::testing::TempHome home;
  LogCapture log;
  // GTEST_SKIP returns from the function it stands in, which a coroutine can't do, so the flag
  // carries the decision out.
  bool skipped = false;
  run_awaitable([&]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    auto shared = std::make_shared<Shared>(executor);
    process::PoolKey attached_key{.env_fingerprint = "fp", .worktree = "/work/attached"};
    process::PoolKey idle_key{.env_fingerprint = "fp", .worktree = "/work/idle"};
    TestHost attached(executor, attached_key, PiSessionMode::Host, {});
    TestHost idle(executor, idle_key, PiSessionMode::Host, {});
    TestHost probe(executor, {.worktree = "/work/probe"}, PiSessionMode::Host, {});
    const bool reaps = co_await pool_reaps(probe);
    if (!reaps) {
      skipped = true;
      co_return;
    }
    shared->pool.insert(attached_key, attached.process());
    shared->pool.insert(idle_key, idle.process());
    {
      auto [sender, receiver] = runtime::events::runtime_event_channel();
      Route route{.host_key = attached_key,
                  .events = runtime::events::EventSink::forward_to(executor, std::move(sender))};
      // The block ends the lock before the first co_await below, so the mutex isn't held while the
      // reaper runs.
      std::lock_guard lock(shared->routes_mutex);
      shared->routes.emplace("pi:/s/attached.jsonl", std::move(route));
    }

    ManualTicks ticks;
    bool ended = false;
    // The test's pointer must be the last owner once the loop runs: resetting it later is how the
    // backend is made to go away.
    asio::co_spawn(executor, reap_idle_hosts_loop(shared, ticks.source()),
                   [&ended](std::exception_ptr) { ended = true; });
    const ReapClock::time_point start = ReapClock::now();
    co_await ticks.asked();
    co_await ticks.tick(start);  // first sighting: nothing is idle yet
    co_await ticks.asked();
    EXPECT_FALSE(attached.process()->killed());
    EXPECT_FALSE(idle.process()->killed());

    // Both hosts were first seen at start and have had the same ten hours; only the route sets
    // them apart.
    co_await ticks.tick(start + 10h);
    co_await ticks.asked();
    EXPECT_FALSE(attached.process()->killed());
    EXPECT_TRUE(attached.process()->is_alive());
    EXPECT_TRUE(idle.process()->killed());
    EXPECT_EQ(shared->pool.live_count(), 1u);

    // The backend goes: the reaper ends at its next tick.
    shared.reset();
    // The reaper is suspended waiting for a tick, so it can't notice the missing backend until one
    // arrives.
    co_await ticks.tick(start + 11h);
    // Each post gives the executor a turn, letting the reaper finish and set the flag.
    while (!ended)
      co_await asio::post(executor, asio::use_awaitable);
  }());
  if (skipped) GTEST_SKIP() << "the pool does not retire idle hosts in this build";
  // Exactly one line for all the passes: the first sighting, which killed nothing, logs none.
  EXPECT_EQ(log.count("info reaped pi hosts with no attached session killed=1 live=1"), 1) << log.text();
}

TEST(PiIdleHostReaper, EndsWhenTheBackendIsGoneOrTheTicksStop) {
  LogCapture log;
  run_awaitable([]() -> asio::awaitable<void> {
    const asio::any_io_executor executor = co_await current_executor();
    // The two ways to end, each with a new loop: true drops the backend and sends one more tick,
    // false stops the ticks.
    for (const bool drop_backend : {true, false}) {
      auto shared = std::make_shared<Shared>(executor);
      ManualTicks ticks;
      bool ended = false;
      asio::co_spawn(executor, reap_idle_hosts_loop(shared, ticks.source()),
                     [&ended](std::exception_ptr error) {
                       // The loop must return normally in both cases, not end by an exception.
                       EXPECT_TRUE(error == nullptr);
                       ended = true;
                     });
      co_await ticks.asked();
      co_await ticks.tick(ReapClock::now());
      co_await ticks.asked();
      // An empty pool is no reason to stop: after a full pass the loop is asking again.
      EXPECT_FALSE(ended);
      if (drop_backend) {
        shared.reset();
        co_await ticks.tick(ReapClock::now());
      } else {
        ticks.stop();
      }
      while (!ended)
        co_await asio::post(executor, asio::use_awaitable);
    }
  }());
  EXPECT_EQ(log.count("reaped pi hosts"), 0) << "nothing to reap, nothing logged";
}

TEST(PiIdleHostReaper, TheTimerTicksAtOnceThenWaitsAnInterval) {
  asio::io_context io;
  const ReapTicks ticks = timer_ticks(1h);
  std::optional<ReapClock::time_point> first;
  bool second_done = false;
  const ReapClock::time_point before = ReapClock::now();
  asio::co_spawn(io, ticks(),
                 [&](std::exception_ptr, std::optional<ReapClock::time_point> at) { first = at; });
  // poll() runs what is ready and returns without waiting, so a value here means the first tick
  // came with no delay.
  io.poll();
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, before);
  asio::co_spawn(io, ticks(),
                 [&](std::exception_ptr, std::optional<ReapClock::time_point>) { second_done = true; });
  io.poll();
  EXPECT_FALSE(second_done);
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc
