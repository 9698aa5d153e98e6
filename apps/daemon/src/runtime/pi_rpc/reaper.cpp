/*
 * Stops hosts left without a session, paced by a tick source the loop awaits, so the schedule can
 * be swapped without changing the loop. Each round waits for an instant, locks the shared state,
 * reaps once and lets the state go before waiting again.
 */
#include "runtime/pi_rpc/reaper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {

namespace asio = boost::asio;

ReapTicks timer_ticks(std::chrono::steady_clock::duration interval) {
  // std::function copies its target, so the flag is shared on the heap: among all copies only the
  // first call skips the wait.
  auto first = std::make_shared<bool>(true);
  return [first, interval]() -> asio::awaitable<std::optional<ReapClock::time_point>> {
    if (!std::exchange(*first, false)) {
      // The interval counts from this call, so the time a reap takes is added to the period.
      asio::steady_timer timer(co_await asio::this_coro::executor, interval);
      const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) co_return std::nullopt;  // cancelled: the daemon is going down
    }
    co_return ReapClock::now();
  };
}

std::size_t reap_idle_hosts(Shared& shared, ReapClock::time_point now) {
  const std::size_t killed = shared.pool.reap_idle(attached_pool_keys(shared), now, kHostIdleLimit);
  if (killed != 0) {
    log::info("keshd::runtime::pi_rpc", "reaped pi hosts with no attached session",
              {{"killed", std::to_string(killed)}, {"live", std::to_string(shared.pool.live_count())}});
  }
  return killed;
}

asio::awaitable<void> reap_idle_hosts_loop(std::weak_ptr<Shared> shared) {
  co_await reap_idle_hosts_loop(std::move(shared), timer_ticks());
}

asio::awaitable<void> reap_idle_hosts_loop(std::weak_ptr<Shared> shared, ReapTicks ticks) {
  for (;;) {
    const std::optional<ReapClock::time_point> now = co_await ticks();
    if (!now) co_return;
    // Locked after the wait, not before it, so that a sleeping loop does not keep the backend's
    // state alive.
    const std::shared_ptr<Shared> strong = shared.lock();
    if (!strong) co_return;
    reap_idle_hosts(*strong, *now);
  }
}

}  // namespace keshd::runtime::pi_rpc
