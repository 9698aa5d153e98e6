/*
 * Applies pending workspace refreshes in the background, at most one successful workspace per
 * pass. A timer loop on a strand runs a pass, which reads the pending states from the coordinator,
 * samples how occupied each workspace is, filters and sorts them, and tries the candidates in
 * turn. Each try takes the workspace's apply lock and checks everything again, because the sampled
 * data may be out of date by then. The coordinator holds the pending state between passes; the
 * loop itself keeps only its next tick.
 */
#include "runtime/supervisor/auto_apply.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "core/log.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using refresh::RefreshChangeKind;
using refresh::RefreshSource;
using refresh::WorkspaceRefreshState;

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";
constexpr std::chrono::seconds kApplyWatchSuppression{5};
constexpr std::array<RefreshChangeKind, 2> kPreparedKinds{RefreshChangeKind::Skills,
                                                          RefreshChangeKind::QuorvalConfig};
// The lower bound for the loop's interval. It keeps the division by the interval in applier_loop
// from dividing by zero.
constexpr std::chrono::steady_clock::duration kShortestInterval = std::chrono::milliseconds(1);

// "skills,mcp", in the kinds' own order.
std::string kinds_text(const WorkspaceRefreshState& state) {
  std::string out;
  for (RefreshChangeKind kind : state.change_kinds)
    out += (out.empty() ? "" : ",") + std::string(workspace::control::wire_name(kind));
  return out;
}

bool needs_host_refresh(const WorkspaceRefreshState& state) {
  return state.change_kinds.contains(RefreshChangeKind::EnvVars) ||
         state.change_kinds.contains(RefreshChangeKind::ProviderAuth) ||
         state.change_kinds.contains(RefreshChangeKind::ProviderCatalog);
}

void log_deferred_busy(const WorkspaceRefreshState& state) {
  log::info(kLogTarget, "team_skill_refresh_deferred_active_turn",
            {{"workspace_id", state.workspace_id},
             {"workspace_path", state.workspace_path},
             {"change_kinds", kinds_text(state)}});
}

void log_deferred_cold(const WorkspaceRefreshState& state) {
  log::info(kLogTarget, "team_skill_refresh_deferred_cold",
            {{"workspace_id", state.workspace_id}, {"workspace_path", state.workspace_path}});
}

// A pending state with the occupancy sampled for it. The occupancy serves only the sort order
// here, since the apply step samples it again.
struct Candidate {
  WorkspaceRefreshState state;
  WorkspaceOccupancy occupancy;
};

// Holds the supervisor only during a pass: a task still parked when the
// daemon's context is torn down must not be the one that destroys it.
asio::awaitable<void> applier_loop(std::weak_ptr<RuntimeSupervisor> watched,
                                   std::chrono::steady_clock::duration interval) {
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first tick is the start time, so the first pass runs at once and waiting begins after it.
  Clock::time_point next = Clock::now();
  for (;;) {
    {
      // The strong reference ends with this block, before the timer wait. Once the supervisor is
      // gone the loop ends at its next tick.
      std::shared_ptr<RuntimeSupervisor> supervisor = watched.lock();
      if (!supervisor) co_return;
      (void)co_await run_auto_apply_pass(*supervisor);
    }
    next += interval;
    const Clock::time_point now = Clock::now();
    // Ticks missed while the pass ran are skipped, not made up.
    if (next < now) next += ((now - next) / interval + 1) * interval;
    timer.expires_at(next);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancelled wait arrives here as an error value, so this way out ends the task without an
    // exception.
    if (error) co_return;
  }
}

// How an aborted task ends: its next wait throws operation_aborted.
bool aborted(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& failure) {
    return failure.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Skills must be the sole kind of change; one other kind rules the whole state out. The check for
// empty is needed because all_of is true for an empty set.
bool auto_applicable_refresh(const WorkspaceRefreshState& state) {
  return !state.change_kinds.empty() && std::ranges::all_of(state.change_kinds, [](RefreshChangeKind kind) {
    return kind == RefreshChangeKind::Skills;
  });
}

// True when team skills are the sole source of the change. No recorded source gives false.
bool team_skill_reconcile_only(const WorkspaceRefreshState& state) {
  return !state.sources.empty() && std::ranges::all_of(state.sources, [](RefreshSource source) {
    return source == RefreshSource::TeamSkills;
  });
}

// Lower numbers go first, and the checks run in that order. A free workspace with the Watcher
// source gets 2, the same one attached gets 1, and adding the Daemon source makes it 0 whatever
// its occupancy.
int auto_apply_priority(const WorkspaceRefreshState& state, WorkspaceOccupancy occupancy) {
  if (state.sources.contains(RefreshSource::Daemon)) return 0;
  if (occupancy == WorkspaceOccupancy::Attached) return 1;
  if (state.sources.contains(RefreshSource::Watcher) || state.sources.contains(RefreshSource::Other))
    return 2;
  return 3;
}

// GCC 12 inlines Asio's frame allocation into this coroutine and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<bool> auto_apply_pending_refresh_state(RuntimeSupervisor& supervisor,
                                                       WorkspaceRefreshState state) {
  refresh::RuntimeRefreshCoordinator& coordinator = *supervisor.refresh_coordinator();
  const std::string id = state.workspace_id;
  const fs::path path(state.workspace_path);

  // The apply lock is taken before the manager's lock, the order that shared_manager.hpp sets, and
  // is held until this coroutine returns. Taking them the other way round could deadlock.
  const core::sync::AsyncLock apply_lock = supervisor.refresh_apply_lock(id);
  std::optional<core::sync::AsyncLock::Guard> applying = co_await apply_lock.lock();
  if (!applying) co_return false;

  // The state passed in was read before the lock was held and now supplies only the id and path.
  // Decisions below use the state read here; none means that nothing is pending any more.
  std::optional<WorkspaceRefreshState> current = co_await supervisor.latest_pending_state(id, path);
  if (!current) co_return false;
  if (!auto_applicable_refresh(*current)) {
    co_await coordinator.set_auto_apply_blocked_by_active_runtime(id, false);
    co_return false;
  }

  WorkspaceOccupancy occupancy = WorkspaceOccupancy::Free;
  {
    // The manager's lock is held just for this query and released at the closing brace, so the
    // reload further down does not run under it.
    auto locked = co_await supervisor.manager()->lock();
    if (!locked) co_return false;
    occupancy = (*locked)->workspace_occupancy(state.workspace_path, id);
  }
  // The flag records that an active runtime is holding the refresh back. Returning before
  // mark_applying leaves no ticket open, and a later pass can try again.
  if (occupancy == WorkspaceOccupancy::Busy) {
    co_await coordinator.set_auto_apply_blocked_by_active_runtime(id, true);
    log_deferred_busy(*current);
    co_return false;
  }
  // With nothing attached, a change from team skills alone is put off instead of reloading the
  // workspace. An attached workspace, or a further source, lets it go ahead.
  if (occupancy == WorkspaceOccupancy::Free && team_skill_reconcile_only(*current)) {
    log_deferred_cold(*current);
    co_return false;
  }
  co_await coordinator.set_auto_apply_blocked_by_active_runtime(id, false);

  const bool host_refresh = needs_host_refresh(*current);
  // Comes before the reload, so that watching for the two prepared kinds is already suppressed
  // while the reload runs, for up to five seconds.
  coordinator.suppress_workspace_watch(id, kPreparedKinds, kApplyWatchSuppression);
  // The ticket identifies this attempt. Both outcomes below hand it back to the coordinator, to
  // mark_apply_failed or to clear_applied.
  const refresh::ApplyTicket ticket = co_await coordinator.mark_applying(id, path);
  std::expected<ApplyOutcome, WorkspaceControlError> outcome =
      co_await supervisor.reload_workspace(id, path, host_refresh);
  if (!outcome) {
    const std::string error = outcome.error().display();
    co_await coordinator.mark_apply_failed(id, path, ticket, error);
    log::warn(kLogTarget, "failed to auto-apply pending runtime refresh",
              {{"workspace_id", id},
               {"workspace_path", state.workspace_path},
               {"change_kinds", kinds_text(*current)},
               {"error", error}});
    co_return false;
  }
  co_await coordinator.clear_applied(id, ticket);
  log::info(kLogTarget, "auto-applied pending runtime refresh",
            {{"workspace_id", id},
             {"workspace_path", state.workspace_path},
             {"change_kinds", kinds_text(*current)},
             {"outcome", std::string(workspace::control::to_text(*outcome))}});
  co_return true;
}
#pragma GCC diagnostic pop

// Returns the id of the workspace it applied, or none when nothing was pending, eligible or
// successful. Stopping after one success leaves the others for later passes.
asio::awaitable<std::optional<std::string>> run_auto_apply_pass(RuntimeSupervisor& supervisor) {
  refresh::RuntimeRefreshCoordinator& coordinator = *supervisor.refresh_coordinator();
  std::vector<WorkspaceRefreshState> states = co_await coordinator.pending_workspace_states();
  if (states.empty()) co_return std::nullopt;

  // All workspaces are sampled under one hold of the manager's lock, which is released before the
  // coordinator is awaited again.
  std::map<std::string, WorkspaceOccupancy, std::less<>> occupancy;
  {
    auto locked = co_await supervisor.manager()->lock();
    if (!locked) co_return std::nullopt;
    for (const WorkspaceRefreshState& state : states)
      occupancy.insert_or_assign(state.workspace_id,
                                 (*locked)->workspace_occupancy(state.workspace_path, state.workspace_id));
  }

  std::vector<Candidate> candidates;
  for (WorkspaceRefreshState& state : states) {
    auto found = occupancy.find(state.workspace_id);
    // A state that cannot be applied automatically is not waiting for a runtime to become idle, so
    // its blocked flag is cleared.
    if (!auto_applicable_refresh(state)) {
      co_await coordinator.set_auto_apply_blocked_by_active_runtime(state.workspace_id, false);
      continue;
    }
    if (found == occupancy.end()) {
      log::info(kLogTarget, "team_skill_refresh_deferred_unknown_occupancy",
                {{"workspace_id", state.workspace_id}, {"workspace_path", state.workspace_path}});
      continue;
    }
    if (found->second == WorkspaceOccupancy::Busy) {
      co_await coordinator.set_auto_apply_blocked_by_active_runtime(state.workspace_id, true);
      log_deferred_busy(state);
      continue;
    }
    if (found->second == WorkspaceOccupancy::Free && team_skill_reconcile_only(state)) {
      log_deferred_cold(state);
      continue;
    }
    candidates.push_back(Candidate{std::move(state), found->second});
  }

  // Orders by priority, then by earliest detection, then by workspace id, which makes ties come
  // out the same way each time. A priority 1 state goes before a priority 2 state that was
  // detected earlier.
  std::ranges::stable_sort(candidates, [](const Candidate& a, const Candidate& b) {
    return std::forward_as_tuple(auto_apply_priority(a.state, a.occupancy), a.state.first_detected_at,
                                 a.state.workspace_id) <
           std::forward_as_tuple(auto_apply_priority(b.state, b.occupancy), b.state.first_detected_at,
                                 b.state.workspace_id);
  });

  for (Candidate& candidate : candidates) {
    // The id is copied first, because the state is moved into the call.
    std::string id = candidate.state.workspace_id;
    const bool applied = co_await auto_apply_pending_refresh_state(supervisor, std::move(candidate.state));
    // A failed or deferred try falls through to the next candidate, so one workspace cannot hold
    // up the rest of the pass.
    if (applied) co_return id;
  }
  co_return std::nullopt;
}

// The task runs on this strand and the abort is emitted on it, as a
// cancellation slot must not be reached from another thread.
struct RefreshAutoApplyTask::State {
  explicit State(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort_signal;
  // Atomic because it is set on the strand and may be read from another thread.
  std::atomic<bool> finished = false;
};

// Only posts the request and returns, so the task may still be running afterwards; finished()
// tells when it has ended. The handler holds its own reference to the state, which keeps the
// signal alive until it is emitted.
void RefreshAutoApplyTask::abort() const {
  asio::post(state_->strand,
             [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
}

bool RefreshAutoApplyTask::finished() const {
  return state_->finished.load();
}

// Starts the loop on a strand of its own. The completion handler captures the state, so the
// cancellation signal outlives the coroutine even if the returned task object is dropped. Dropping
// that object does not stop the loop; abort() or the end of the supervisor does.
std::shared_ptr<RefreshAutoApplyTask> start_refresh_auto_applier_with_interval(
    const asio::any_io_executor& executor, std::shared_ptr<RuntimeSupervisor> supervisor,
    std::chrono::steady_clock::duration interval) {
  auto state = std::make_shared<RefreshAutoApplyTask::State>(asio::make_strand(executor));
  asio::co_spawn(state->strand, applier_loop(std::move(supervisor), std::max(interval, kShortestInterval)),
                 asio::bind_cancellation_slot(state->abort_signal.slot(), [state](std::exception_ptr error) {
                   // Set on every completion, whether the loop returned or threw. Only an
                   // exception other than an abort is logged as a fault.
                   state->finished = true;
                   if (error && !aborted(error))
                     log::error(kLogTarget, "refresh auto-applier stopped by a fault");
                 }));
  return std::make_shared<RefreshAutoApplyTask>(std::move(state));
}

}  // namespace keshd::runtime::supervisor
