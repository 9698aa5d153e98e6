/*
 * Carries out workspace reloads and host refreshes on a runtime manager shared behind an async
 * lock. A reload checks for an active turn, mutes the workspace watch, prepares the workspace,
 * then stops runtimes either directly through stop_each or by way of
 * request_workspace_host_refresh; the number stopped picks the outcome. Each wait for the
 * manager's lock can be given up, and the coroutine then ends with an error, a zero, nothing or an
 * empty list. The prewarm notifier and the map of apply locks have mutexes of their own, used in
 * plain functions that cannot suspend.
 */
#include "runtime/supervisor/supervisor.hpp"

#include <array>
#include <chrono>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/supervisor/prepare_workspace.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using refresh::RefreshChangeKind;

constexpr std::string_view kLogTarget = "keshd::runtime::supervisor";
// What the reload itself writes is not the user's change.
constexpr std::chrono::seconds kReloadWatchSuppression{3};
// The kinds reload_workspace names when it mutes the watch; a kind missing here is not part of
// that request.
constexpr std::array<RefreshChangeKind, 2> kPreparedKinds{RefreshChangeKind::Skills,
                                                          RefreshChangeKind::QuorvalConfig};

// Only a cancelled wait for the manager's lock ends a reload this way.
std::unexpected<WorkspaceControlError> cancelled() {
  return std::unexpected(WorkspaceControlError::io("workspace reload cancelled"));
}

}  // namespace

std::shared_ptr<RuntimeSupervisor> RuntimeSupervisor::create(Layout layout,
                                                             std::shared_ptr<SharedRuntimeManager> manager,
                                                             StopRuntime stop_runtime) {
  return std::make_shared<RuntimeSupervisor>(std::move(layout), std::move(manager), std::move(stop_runtime));
}

RuntimeSupervisor::RuntimeSupervisor(Layout layout, std::shared_ptr<SharedRuntimeManager> manager,
                                     StopRuntime stop_runtime)
    : layout_(std::move(layout)),
      manager_(std::move(manager)),
      refresh_coordinator_(refresh::RuntimeRefreshCoordinator::create()),
      stop_runtime_(std::move(stop_runtime)) {}

void RuntimeSupervisor::set_prewarm_notifier(std::optional<PrewarmSender> sender) {
  // Declared outside the locked block so that the old sender is destroyed after the mutex is
  // released, not under it.
  std::optional<PrewarmSender> previous;
  {
    const std::lock_guard lock(prewarm_mutex_);
    previous = std::exchange(prewarm_notifier_, std::move(sender));
  }
}

void RuntimeSupervisor::notify_prewarm(const std::string& workspace_id, const std::string& workspace_path) {
  // Held across try_send so that set_prewarm_notifier cannot swap the sender out in the middle of
  // a send.
  const std::lock_guard lock(prewarm_mutex_);
  if (!prewarm_notifier_) return;
  // A full or closed queue only loses the prewarm.
  (void)prewarm_notifier_->try_send(PrewarmRequest(workspace_id, workspace_path));
}

core::sync::AsyncLock RuntimeSupervisor::refresh_apply_lock(std::string_view workspace_id) {
  const std::lock_guard lock(apply_locks_mutex_);
  // The map's transparent comparison looks the view up as it is; a key string is built only when
  // the workspace has no entry yet.
  auto found = refresh_apply_locks_.find(workspace_id);
  if (found == refresh_apply_locks_.end())
    found = refresh_apply_locks_.emplace(std::string(workspace_id), core::sync::AsyncLock()).first;
  return found->second;
}

// The caller must keep the manager's lock until this returns, since stop_runtime_ is awaited once
// per id, one after another. An id whose stop reports false is not counted: three ids with one
// false give 2.
asio::awaitable<std::size_t> RuntimeSupervisor::stop_each(RuntimeManager& manager,
                                                          std::vector<std::string> runtime_ids) {
  std::size_t stopped = 0;
  for (std::string& id : runtime_ids) {
    const bool removed = co_await stop_runtime_(manager, std::move(id));
    if (removed) ++stopped;
  }
  co_return stopped;
}

asio::awaitable<std::expected<ApplyOutcome, WorkspaceControlError>> RuntimeSupervisor::reload_workspace(
    std::string workspace_id, fs::path workspace_path, bool host_refresh) {
  const std::string path_text = text::path_text(workspace_path);
  {
    // The guard ends with this block, because the later steps, request_workspace_host_refresh
    // among them, take the lock again themselves.
    auto locked = co_await manager_->lock();
    if (!locked) co_return cancelled();
    if ((*locked)->workspace_has_active_turn(path_text, workspace_id))
      co_return std::unexpected(WorkspaceControlError::active_turn(workspace_id));
  }

  // Comes before prepare_workspace so that the mute is already in place when the first file is
  // written. It is not withdrawn when the preparation fails.
  refresh_coordinator_->suppress_workspace_watch(workspace_id, kPreparedKinds, kReloadWatchSuppression);
  if (auto prepared = prepare_workspace(layout_, workspace_path); !prepared)
    co_return std::unexpected(std::move(prepared.error()));

  std::size_t stopped = 0;
  if (!host_refresh) {
    auto locked = co_await manager_->lock();
    if (!locked) co_return cancelled();
    // Listed and stopped in one hold, so the ids cannot go stale between the two steps.
    std::vector<std::string> ids = (*locked)->workspace_runtime_ids(path_text, workspace_id);
    stopped = co_await stop_each(**locked, std::move(ids));
  } else {
    // Called with no lock held, as it locks the manager itself. It counts idle runtimes only, so a
    // busy one does not lead to RestartRequired.
    stopped = co_await request_workspace_host_refresh(workspace_id, workspace_path);
    {
      auto locked = co_await manager_->lock();
      // Giving up here returns the error after idle runtimes may already have been stopped, and no
      // prewarm is posted.
      if (!locked) co_return cancelled();
      (void)co_await (*locked)->evict_agent_hosts_after_provider_auth_change();
    }
    notify_prewarm(workspace_id, path_text);
  }

  // Two ids of which one was removed give 1 and RestartRequired; an empty id list gives 0 and
  // ReloadRequired.
  if (stopped == 0) co_return ApplyOutcome::ReloadRequired;
  log::info(kLogTarget, "stopped workspace runtimes for reload",
            {{"workspace", path_text}, {"stopped", std::to_string(stopped)}});
  co_return ApplyOutcome::RestartRequired;
}

asio::awaitable<std::size_t> RuntimeSupervisor::request_workspace_host_refresh(std::string workspace_id,
                                                                               fs::path workspace_path) {
  const std::string path_text = text::path_text(workspace_path);
  std::size_t stopped = 0;
  {
    auto locked = co_await manager_->lock();
    // A caller cannot tell this 0 from a workspace without idle runtimes.
    if (!locked) co_return 0;
    // One hold covers both steps: the idle runtimes are detached first, and no other holder of the
    // lock gets in before the backend is asked to replace the hosts.
    std::vector<std::string> ids = (*locked)->idle_workspace_runtime_ids(path_text, workspace_id);
    stopped = co_await stop_each(**locked, std::move(ids));
    co_await (*locked)->request_workspace_host_refresh(workspace_id);
  }
  if (stopped > 0)
    log::info(
        kLogTarget, "detached idle workspace runtimes before workspace host refresh",
        {{"workspace_id", workspace_id}, {"workspace", path_text}, {"stopped", std::to_string(stopped)}});
  co_return stopped;
}

asio::awaitable<void> RuntimeSupervisor::request_all_workspace_host_refreshes() {
  auto locked = co_await manager_->lock();
  if (!locked) co_return;
  co_await (*locked)->request_all_workspace_host_refreshes();
}

asio::awaitable<std::vector<kesh::ModelInfo>> RuntimeSupervisor::cached_catalog_models(
    fs::path workspace_path) {
  auto locked = co_await manager_->lock();
  // Giving up the wait looks the same to the caller as a catalog without models.
  if (!locked) co_return std::vector<kesh::ModelInfo>();
  const std::string backend_type = (*locked)->local_backend_type();
  co_return (*locked)->model_catalog().models_for_or_any(backend_type, text::path_text(workspace_path));
}

asio::awaitable<std::optional<refresh::WorkspaceRefreshState>> RuntimeSupervisor::latest_pending_state(
    std::string workspace_id, fs::path workspace_path) {
  const std::string path_text = text::path_text(workspace_path);
  std::vector<refresh::WorkspaceRefreshState> states =
      co_await refresh_coordinator_->pending_workspace_states();
  // The coordinator's order decides when several states match: an earlier state with the same path
  // but another id wins over a later one with the exact id. The list is this coroutine's own, so
  // the match can be moved out.
  for (refresh::WorkspaceRefreshState& state : states)
    if (state.workspace_id == workspace_id || state.workspace_path == path_text) co_return std::move(state);
  co_return std::nullopt;
}

}  // namespace keshd::runtime::supervisor
