/*
 * Keeps a running daemon up to date: after a first delay it checks the channel at intervals and,
 * once a version is installed, waits for an idle spell and requests a shutdown. A failed check
 * that comes back as a result is logged and the loop goes on, whereas an install ends it. An
 * exception that escapes the loop ends the task and reaches log_failure.
 */
#include "update/background.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <variant>

#include "quorval/types/log.hpp"
#include "update/update.hpp"

namespace keshd::update {
namespace {

namespace asio = boost::asio;
namespace log = quorval::types::log;

constexpr std::string_view kTarget = "keshd::self_update";

// Suspends the coroutine instead of blocking the thread, so other work on the executor goes on. A
// cancelled wait throws, as use_awaitable turns errors into exceptions.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Logs what one check found; true when it installed.
bool report_outcome(const std::expected<UpdateOutcome, UpdateError>& result) {
  if (!result) {
    log::warn(kTarget, "keshd update check failed", {{"error", result.error().joined()}});
    return false;
  }
  if (const auto* current = std::get_if<UpToDate>(&*result)) {
    log::debug(kTarget, "keshd is up to date", {{"current", current->current}, {"latest", current->latest}});
    return false;
  }
  if (const auto* skipped = std::get_if<Skipped>(&*result)) {
    log::debug(kTarget, "skipping an keshd version this machine rolled back",
               {{"version", skipped->version}});
    return false;
  }
  const auto& installed = std::get<Installed>(*result);
  log::info(kTarget, "keshd update installed", {{"from", installed.from}, {"to", installed.to}});
  return true;
}

void log_failure(const std::exception_ptr& failure) {
  // co_spawn calls its handler on normal completion too, then with a null pointer.
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    // An ended io_context cancels a wait; anything else is a bug, dropped.
    log::warn(kTarget, "the background update task failed", {{"error", error.what()}});
  } catch (...) {
  }
}

}  // namespace

asio::awaitable<void> restart_when_idle(std::string version, BackgroundHooks hooks,
                                        BackgroundSchedule schedule) {
  const RestartMode mode = schedule.restart_mode ? *schedule.restart_mode : restart_mode(hooks.service_label);
  // With no service manager nothing would start the daemon again, so it keeps running the old
  // version instead of shutting down.
  if (mode == RestartMode::Unmanaged) {
    log::warn(
        kTarget,
        "keshd " + version +
            " is installed, but this daemon was not started by a service manager; restart it to run the "
            "new version",
        {{"version", version}});
    co_return;
  }
  const auto deadline = std::chrono::steady_clock::now() + schedule.idle_limit;
  int idle = 0;
  for (;;) {
    const bool busy = co_await hooks.is_busy();
    // One busy sample resets the count, so idle samples must follow each other. With idle_samples
    // at 3, the series idle, idle, busy, idle, idle, idle counts 1, 2, 0, 1, 2, 3 and restarts at
    // the sixth.
    idle = busy ? 0 : idle + 1;
    if (idle >= schedule.idle_samples) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kTarget, "keshd has not been idle for 24h; restarting into the update anyway",
                {{"version", version}});
      break;
    }
    co_await sleep_for(schedule.idle_poll);
  }
  log::info(kTarget, "restarting into the updated keshd", {{"version", version}});
  co_await hooks.request_shutdown();
}

asio::awaitable<void> run_background(Plan plan, BackgroundHooks hooks, BackgroundSchedule schedule) {
  co_await sleep_for(schedule.first_check);
  for (;;) {
    auto result = co_await update_installed(plan.binary, plan.channel_base, /*force=*/false,
                                            /*honour_skip=*/true, schedule.probe_limits);
    const bool installed = report_outcome(result);
    if (installed) {
      // report_outcome is true only for Installed, so std::get cannot throw here.
      std::string version = std::get<Installed>(*result).to;
      // Moving hooks and schedule out is allowed only because the coroutine returns right after;
      // another turn of the loop would find them moved from.
      co_await restart_when_idle(std::move(version), std::move(hooks), std::move(schedule));
      co_return;
    }
    // The interval runs from the end of a check, so two checks of this loop never overlap.
    co_await sleep_for(plan.interval);
  }
}

void spawn_background(const asio::any_io_executor& executor, const Layout& layout,
                      PlanOrReason plan_or_reason, BackgroundHooks hooks, BackgroundSchedule schedule) {
  // Comes before the plan is tested, so the health task is spawned even when auto-update is
  // disabled.
  spawn_health_task(executor, layout, schedule.health_delay);
  if (!plan_or_reason) {
    log::info(kTarget, "keshd auto-update disabled", {{"reason", plan_or_reason.error()}});
    return;
  }
  Plan plan = std::move(*plan_or_reason);
  log::info(
      kTarget, "keshd auto-update enabled",
      {{"channel", plan.channel_base}, {"interval_minutes", std::to_string(plan.interval.count() / 60)}});
  // Takes its arguments by value, so the coroutine owns them after this function returns; plan
  // must be logged before it is moved here.
  asio::co_spawn(executor, run_background(std::move(plan), std::move(hooks), std::move(schedule)),
                 &log_failure);
}

}  // namespace keshd::update
