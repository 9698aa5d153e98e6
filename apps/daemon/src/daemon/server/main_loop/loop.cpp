#include "daemon/server/main_loop/loop.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::main_loop {
namespace {

// Rounds handled back to back before the loop lets other tasks of its
// thread run.
constexpr int kRoundsPerYield = 32;

std::function<std::size_t(std::size_t)> uniform_pick() {
  auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
  return [engine](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(*engine); };
}

}  // namespace

TickSource::TickSource(std::chrono::steady_clock::duration period,
                       std::function<boost::asio::awaitable<void>()> tick, Clock clock)
    : period_(period),
      tick_(std::make_shared<std::function<boost::asio::awaitable<void>()>>(std::move(tick))),
      clock_(std::move(clock)),
      next_(clock_()) {}

std::optional<Work> TickSource::take() {
  const auto now = clock_();
  if (now < next_) return std::nullopt;
  next_ = now + period_;
  return Work([tick = tick_]() -> boost::asio::awaitable<Next> {
    co_await (*tick)();
    co_return Next::proceed();
  });
}

boost::asio::awaitable<StopReason> run_main_loop(std::vector<std::unique_ptr<LoopSource>> sources,
                                                 std::function<std::size_t(std::size_t n)> pick) {
  if (!pick) pick = uniform_pick();
  const std::size_t count = sources.size();
  std::shared_ptr<core::sync::Wakeup> bell = co_await core::sync::Wakeup::create();
  int rounds_since_yield = 0;
  for (;;) {
    if (++rounds_since_yield >= kRoundsPerYield) {
      rounds_since_yield = 0;
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    }
    std::optional<Work> work;
    const std::size_t first = pick(count);
    for (std::size_t i = 0; i < count && !work; ++i)
      work = sources[(first + i) % count]->take();
    if (work) {
      Next next = co_await (*work)();
      if (next.stop) co_return *next.stop;
      continue;
    }

    // Nothing ready: park until a queue rings or the earliest due time.
    std::optional<std::chrono::steady_clock::time_point> due;
    for (auto& source : sources) {
      source->watch(bell);
      if (auto at = source->due()) due = due ? std::min(*due, *at) : *at;
    }
    // A ring that came between the polls above and the watch is kept by the
    // doorbell; a second poll before sleeping is not needed.
    if (due) {
      const auto left = *due - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) co_await bell->wait_for(left);
    } else {
      co_await bell->wait();
    }
    for (auto& source : sources)
      source->unwatch();
  }
}

}  // namespace keshd::daemon::server::main_loop

#pragma GCC diagnostic pop
