#pragma once

// The main loop's handling of one offline restart plan: unless a runtime
// already serves the session (one may have started since planning), start
// one with apply_start_runtime, whose reuse-or-spawn ends with the runtime's
// catch-up from its stored cursor, so the agent answers what arrived while
// the daemon was offline. A failed start is logged with its error and phase
// and affects no other plan; nothing is retried. The runtime manager's lock
// is held only for the running-runtime check (the start takes it itself).

#include <boost/asio/awaitable.hpp>

#include "daemon/server/offline_restart/plan.hpp"
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"

namespace keshd::daemon::server::offline_restart {

// The start a plan asks for: its session, workspace, fork origin and agent
// type; no model, worktree, prompt or permission mode; the stored backend
// binding kept and no permission mode remembered.
runtime_lifecycle::StartRuntimeArgs start_args_for(const OfflineRestartPlan& plan);

// `start` is what apply_start_runtime needs; its manager also answers the
// running-runtime check.
boost::asio::awaitable<void> apply_offline_restart(OfflineRestartPlan plan,
                                                   runtime_lifecycle::StartRuntimeDeps start);

}  // namespace keshd::daemon::server::offline_restart
