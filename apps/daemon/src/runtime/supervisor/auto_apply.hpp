#pragma once

// The refresh auto-applier: a background task of the supervisor that, once
// per interval (1 s in the daemon), applies pending refreshes by itself so
// agents pick up new skills without anyone asking, but only where that
// cannot interrupt work:
//   - only skills-only states (every pending kind is `skills`); for any
//     other state the blocked flag is cleared and nothing else happens;
//   - never in a workspace with a turn in flight (Busy): its blocked flag is
//     set and it waits;
//   - not in a workspace without a live runtime (Free) when only the team
//     skill reconciler recorded the change: the next runtime start applies
//     it on demand;
//   - at most one workspace reloaded per pass, chosen by priority (changes
//     from daemon requests first, then workspaces with an idle runtime, then
//     watcher changes, then the rest), then oldest first, then by id.
// Each apply holds the workspace's apply lock, re-reads the state under it,
// and reloads without host refresh (stopping the workspace's idle runtimes
// and preparing it again). A failed reload is recorded on the state and
// logged; nothing stops the task.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/manager.hpp"
#include "runtime/refresh/state.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::runtime::supervisor {

// Every pending kind is `skills` (and there is one).
bool auto_applicable_refresh(const refresh::WorkspaceRefreshState& state);
// Every source is the team skill reconciler (and there is one).
bool team_skill_reconcile_only(const refresh::WorkspaceRefreshState& state);
// 0 daemon requests, 1 an idle runtime is attached, 2 watchers (and the
// unnamed source), 3 the rest. Lower goes first.
int auto_apply_priority(const refresh::WorkspaceRefreshState& state, WorkspaceOccupancy occupancy);

// Applies one state under its workspace's apply lock; true when applied.
boost::asio::awaitable<bool> auto_apply_pending_refresh_state(RuntimeSupervisor& supervisor,
                                                              refresh::WorkspaceRefreshState state);

// One pass over the pending states; the id of the workspace it applied.
boost::asio::awaitable<std::optional<std::string>> run_auto_apply_pass(RuntimeSupervisor& supervisor);

// The running auto-applier. abort() ends it at its next wait, also in the
// middle of a pass, so that it stops or prepares nothing more (the daemon's
// exit does this before it stops the runtimes). Dropping the handle leaves
// the task running. Safe to use from any thread.
class RefreshAutoApplyTask {
 public:
  struct State;
  explicit RefreshAutoApplyTask(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void abort() const;
  // Whether the task has ended (only an abort or a fault ends it).
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Spawns the task: a pass at once, then one per interval (ticks missed
// while a pass runs are skipped). It runs until it is aborted, the
// supervisor is gone or its executor's context stops.
std::shared_ptr<RefreshAutoApplyTask> start_refresh_auto_applier_with_interval(
    const boost::asio::any_io_executor& executor, std::shared_ptr<RuntimeSupervisor> supervisor,
    std::chrono::steady_clock::duration interval);

}  // namespace keshd::runtime::supervisor
