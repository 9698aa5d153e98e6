/*
 * Syncs one team periodically from a detached coroutine. spawn trims the id and starts the loop,
 * which awaits each tick before it computes the next deadline, so the ticks of one task never
 * overlap. The log state lives in the loop and is passed to each tick, which is how a tick knows
 * what an earlier one has reported.
 */
#include "sync/timer/timer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace keshd::sync::timer {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "keshd::sync::timer";

asio::awaitable<void> run_timer_loop(dispatch::SyncDispatcher dispatcher, std::string team_id) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  TimerLogState logged;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    co_await run_timer_tick(dispatcher, team_id, logged);
    // Ticks missed while a sync ran are skipped; the period stays aligned.
    const auto now = std::chrono::steady_clock::now();
    // Counts on from the previous deadline, not from now. A tick due at 0 s whose sync ends at 650
    // s steps through 300 and 600 to 900 s.
    do
      next += kTimerPeriod;
    while (next <= now);
  }
}

}  // namespace

asio::awaitable<void> run_timer_tick(dispatch::SyncDispatcher& dispatcher, const std::string& team_id,
                                     TimerLogState& logged) {
  if (!config::DaemonConfig::team_share_auto_sync_enabled_from_disk(Layout(dispatcher.home()))) {
    log::debug(kLogTarget, "timer sync skipped: team_share.auto_sync is disabled");
    co_return;
  }
  // Copies of the dispatcher share their statuses, so this also sees a sync started through
  // another copy.
  if ((co_await dispatcher.status(team_id)).syncing) {
    log::debug(kLogTarget, "timer sync skipped: sync already in progress", {{"team_id", team_id}});
    co_return;
  }
  const dispatch::SyncStatus status = co_await dispatcher.sync_team(team_id, false, false, false);
  if (!status.last_error) co_return;
  if (*status.last_error == dispatch::kSyncNotAvailable) {
    // Other errors are not remembered and are logged at every tick that meets them.
    if (logged.not_available_logged) co_return;
    logged.not_available_logged = true;
  }
  log::warn(kLogTarget, "timer sync error: " + *status.last_error, {{"team_id", team_id}});
}

void spawn(const asio::any_io_executor& executor, dispatch::SyncDispatcher dispatcher, std::string team_id) {
  std::string team(text::trim(team_id));
  if (team.empty()) {
    log::debug(kLogTarget, "sync timer not started: daemon is not onboarded to a team");
    return;
  }
  asio::co_spawn(executor, run_timer_loop(std::move(dispatcher), std::move(team)), asio::detached);
}

}  // namespace keshd::sync::timer
