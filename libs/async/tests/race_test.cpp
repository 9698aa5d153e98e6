/*
 * Runs race and on_strand on an io_context served by several threads, where completions can really
 * overlap. Each test spawns its coroutines first, then starts the threads and lets run() return
 * once no work is left. The threads are joined before the test body reads the results, which is
 * why plain captured variables are enough where a single coroutine writes them.
 */
#include "quorval/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorval::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
// Delivers the error code as a value in a tuple instead of throwing it, so a timer wait, cancelled
// or not, has std::tuple<error_code> as its result.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Runs `spawn(io)` on a pool of threads until every coroutine it started ends.
template <typename Spawn>
void run_on_pool(Spawn spawn) {
  // Declared before the threads, so it is destroyed after them: the jthreads join first, and none
  // is left running a dead context.
  asio::io_context io;
  // The work must be queued before any thread starts, because run() returns at once when there is
  // nothing to do.
  spawn(io);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&io] { io.run(); });
}

// Two timers due at the same instant end on two threads at once, again and
// again: the loser completes while the winner cancels it. Without the strand
// this is a use of freed memory (the sanitizer build reports it).
TEST(Race, WaitsThatEndTogetherOnAThreadPoolAreSettledOnce) {
  constexpr int kRaces = 4000;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  std::atomic<int> ended{0};
  run_on_pool([&](asio::io_context& io) {
    for (int i = 0; i < kRaces; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            // One due time is shared by both timers; reading the clock for each would set them
            // apart and make the overlap rarer.
            const auto due = std::chrono::steady_clock::now() + 1ms;
            asio::steady_timer a(co_await asio::this_coro::executor, due);
            asio::steady_timer b(co_await asio::this_coro::executor, due);
            auto won = co_await race(a.async_wait(kUseTuple), b.async_wait(kUseTuple));
            (won.index() == 0 ? first : second).fetch_add(1);
            ended.fetch_add(1);
          },
          asio::detached);
    }
  });
  EXPECT_EQ(ended.load(), kRaces);
  // Which timer wins is left open; only the sum is fixed, one winner for each race.
  EXPECT_EQ(first.load() + second.load(), kRaces);
}

TEST(Race, TheLoserIsCancelledAndTheWinnersValueComesBack) {
  std::optional<std::variant<int, std::tuple<boost::system::error_code>>> outcome;
  run_on_pool([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The hour makes a missing cancellation visible: run() would not return until the timer
          // expired.
          asio::steady_timer never(co_await asio::this_coro::executor, 1h);
          auto quick = []() -> asio::awaitable<int> { co_return 42; };
          outcome = co_await race(quick(), never.async_wait(kUseTuple));
        },
        asio::detached);
  });
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->index(), 0u);
  EXPECT_EQ(std::get<0>(*outcome), 42);
}

TEST(Race, AVoidWaitThatWinsIsAMonostate) {
  std::optional<std::size_t> winner;
  run_on_pool([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer never(co_await asio::this_coro::executor, 1h);
          auto quick = []() -> asio::awaitable<void> { co_return; };
          auto won = co_await race(quick(), never.async_wait(kUseTuple));
          static_assert(std::is_same_v<std::variant_alternative_t<0, decltype(won)>, std::monostate>);
          winner = won.index();
        },
        asio::detached);
  });
  EXPECT_EQ(winner, 0u);
}

TEST(OnStrand, RunsTheWorkAndGivesItsResult) {
  // Three values tell the outcomes apart: 0 if the work never finished, -1 if it ran off a strand,
  // 7 if it ran on one.
  int result = 0;
  run_on_pool([&](asio::io_context& io) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto work = []() -> asio::awaitable<int> {
            const auto executor = co_await asio::this_coro::executor;
            // The work runs on a strand, not on the pool's bare executor.
            co_return executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
                    executor.target<asio::strand<asio::any_io_executor>>() != nullptr
                ? 7
                : -1;
          };
          result = co_await on_strand(work());
        },
        asio::detached);
  });
  EXPECT_EQ(result, 7);
}

TEST(OnStrand, OnAStrandAlreadyTheWorkStaysOnIt) {
  bool same = false;
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        auto work = [&]() -> asio::awaitable<void> {
          // The first half checks that this very strand is running the work. The second checks the
          // executor's type: a strand laid over this one would be a strand of any_io_executor, and
          // the target lookup would give null.
          same = strand.running_in_this_thread() &&
                 (co_await asio::this_coro::executor).target<decltype(strand)>() != nullptr;
        };
        co_await on_strand(work());
      },
      asio::detached);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&io] { io.run(); });
  // Destroying the jthreads joins them, so the flag has its final value before it is read.
  threads.clear();
  EXPECT_TRUE(same);
}

}  // namespace
}  // namespace quorval::async
