#pragma once

// The offline-message restart scan: one background task per process, started
// once right before the main loop, that plans runtime starts for sessions
// with unanswered mentions (OfflineRestartPlanner) and hands the plans to the
// main loop through the plan queue. The scan only plans; every start happens
// on the main loop (apply.hpp).
//
// The task logs how many plans it sends, then sends them in order, waiting
// while the queue is full; when the main loop is gone the remaining plans are
// dropped. Its sender goes when it ends, which tells the loop that no more
// plans come.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "daemon/server/offline_restart/plan.hpp"
#include "daemon/server/offline_restart/planner.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::offline_restart {

// Copies of the server state a scan is built from.
struct OfflineRestartScanInputs {
  // False when the server has no session manager (no team configured).
  bool has_session_manager = false;
  std::string actor_id;
  std::optional<std::string> team_id;
  std::shared_ptr<backend::Backend> backend;
  std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager;
};

// Returns at once. Without a session manager the sender is dropped and
// nothing runs; otherwise the scan task starts on `executor`.
void spawn_offline_restart_scan(const boost::asio::any_io_executor& executor, OfflineRestartScanInputs inputs,
                                OfflineRestartPlanSender plans);

// The scan task itself.
boost::asio::awaitable<void> run_offline_restart_scan(OfflineRestartPlanner planner,
                                                      OfflineRestartPlanSender plans);

}  // namespace keshd::daemon::server::offline_restart
