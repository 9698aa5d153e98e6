/*
 * Runs a background coroutine that asks the planner for runtime starts and feeds them one by one
 * into the queue read by the main loop. The spawn function moves its inputs into a planner and
 * passes planner and sender by value, so the task holds no reference to its caller. An exception
 * that leaves the coroutine reaches the completion handler, which logs it.
 */
#include "daemon/server/offline_restart/scan.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::offline_restart {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::daemon::server::offline_restart";

// Asio calls this with a null pointer after a normal end. A stored exception can only be read by
// rethrowing it, and the catch-all takes the ones not derived from std::exception.
void log_scan_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "auto_restart_offline_sessions: scan task failed", {{"e", error.what()}});
  } catch (...) {
    log::error(kLogTarget, "auto_restart_offline_sessions: scan task failed");
  }
}

}  // namespace

asio::awaitable<void> run_offline_restart_scan(OfflineRestartPlanner planner,
                                               OfflineRestartPlanSender plans) {
  std::vector<OfflineRestartPlan> planned = co_await planner.plan_since();
  if (planned.empty()) co_return;
  const std::string count = std::to_string(planned.size());
  log::info(
      kLogTarget,
      "auto_restart_offline_sessions: spawning " + count + " runtime(s) for sessions with offline messages",
      {{"count", count}});
  for (OfflineRestartPlan& plan : planned) {
    // Each send is awaited before the next plan is moved out, which keeps the planner's order.
    std::expected<void, OfflineRestartPlan> sent = co_await plans.send(std::move(plan));
    if (!sent) co_return;  // the main loop is gone
  }
}

void spawn_offline_restart_scan(const asio::any_io_executor& executor, OfflineRestartScanInputs inputs,
                                OfflineRestartPlanSender plans) {
  if (!inputs.has_session_manager) return;
  OfflineRestartPlanner planner(std::move(inputs.actor_id), std::move(inputs.team_id),
                                std::move(inputs.backend), std::move(inputs.runtime_manager));
  asio::co_spawn(executor, run_offline_restart_scan(std::move(planner), std::move(plans)), log_scan_failure);
}

}  // namespace keshd::daemon::server::offline_restart

#pragma GCC diagnostic pop
