// Applying a pending skills refresh of one workspace on demand: before a
// runtime starts or is spawned there, and right after the skills refresh
// endpoint records the change.

#include "core/text.hpp"
#include "runtime/supervisor/supervisor.hpp"

namespace keshd::runtime::supervisor {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<std::expected<SkillsRefreshResult, WorkspaceControlError>>
RuntimeSupervisor::apply_pending_skills_refresh(std::string workspace_id, fs::path workspace_path) {
  // The lock is chosen by workspace id, and its guard lives until the coroutine returns, so the
  // state read, the reload and the clearing of the change run as one unit among holders of this
  // lock.
  const core::sync::AsyncLock apply_lock = refresh_apply_lock(workspace_id);
  std::optional<core::sync::AsyncLock::Guard> applying = co_await apply_lock.lock();
  if (!applying) co_return std::unexpected(WorkspaceControlError::io("skills refresh cancelled"));

  std::optional<refresh::WorkspaceRefreshState> state =
      co_await latest_pending_state(workspace_id, workspace_path);
  // Another apply may have finished while this one waited for the lock; the change is then gone
  // and success is reported without a reload.
  if (!state || !state->change_kinds.contains(refresh::RefreshChangeKind::Skills)) {
    const SkillsApplied nothing_pending{ApplyOutcome::AppliedLive};
    co_return nothing_pending;
  }

  // The manager's guard ends with the inner block, so it is not held across the awaits below, the
  // reload among them.
  bool busy = false;
  {
    auto locked = co_await manager_->lock();
    if (!locked) co_return std::unexpected(WorkspaceControlError::io("skills refresh cancelled"));
    busy = (*locked)->workspace_has_active_turn(text::path_text(workspace_path), workspace_id);
  }
  if (busy) {
    co_await refresh_coordinator_->set_auto_apply_blocked_by_active_runtime(workspace_id, true);
    const SkillsPendingActiveTurn pending{};
    co_return pending;
  }

  co_await refresh_coordinator_->set_auto_apply_blocked_by_active_runtime(workspace_id, false);
  std::expected<ApplyOutcome, WorkspaceControlError> outcome =
      co_await reload_workspace(workspace_id, workspace_path, /*host_refresh=*/false);
  if (!outcome) {
    // A turn can start after the check above, once the manager is unlocked. The reload then
    // reports ActiveTurn, which is treated like busy, and the flag just cleared is set again.
    if (outcome.error().kind() != WorkspaceControlError::Kind::ActiveTurn)
      co_return std::unexpected(std::move(outcome.error()));
    co_await refresh_coordinator_->set_auto_apply_blocked_by_active_runtime(workspace_id, true);
    const SkillsPendingActiveTurn pending{};
    co_return pending;
  }
  // Cleared only after a successful reload, so on the failure paths above the change stays pending
  // for a later attempt. Other change kinds are not cleared here.
  co_await refresh_coordinator_->clear_change_kind(workspace_id, refresh::RefreshChangeKind::Skills);
  const SkillsApplied applied{*outcome};
  co_return applied;
}

}  // namespace keshd::runtime::supervisor
