#pragma once

// run_every: calls `tick` at once and then every `period`, for ever. A tick
// that comes late (the previous one ran long, the machine slept) fires as soon
// as possible, and missed ticks fire back to back. `tick` handles and logs
// its own failures, so none ends the task.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace keshd::daemon::server::periodic {

template <class Tick>
boost::asio::awaitable<void> run_every(std::chrono::steady_clock::duration period, Tick tick) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    co_await tick();
    deadline += period;
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace keshd::daemon::server::periodic
