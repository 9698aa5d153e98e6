#pragma once

// RuntimeSupervisor: makes running agents follow changes to their
// workspace. It prepares a workspace again and stops the workspace's
// runtimes when the workspace is reloaded, asks the agent backend to replace
// stale hosts, tells the daemon to prewarm a fresh host, serialises the
// application of pending refreshes per workspace, and answers the pending
// refresh state of a workspace and its cached model list. The daemon server
// creates one, shared, for its whole life.
//
// Locks, always in this order: a workspace's refresh apply lock (held by
// the appliers for a whole apply; reload_workspace itself takes none), the
// runtime manager's lock (taken separately for each step, so other work may
// run between them, a turn start included), the backend's lock inside it.
// The supervisor's own mutexes guard only a map or an option and are never
// held across a wait.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/layout.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "runtime/shared_manager.hpp"
#include "core/sync/async_lock.hpp"
#include "core/sync/channel.hpp"
#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/error.hpp"

namespace keshd::runtime::supervisor {

using workspace::control::ApplyOutcome;
using workspace::control::WorkspaceControlError;

// (workspace id, workspace path text): a workspace whose host the daemon
// should start ahead of the next session.
using PrewarmRequest = std::pair<std::string, std::string>;
using PrewarmSender = core::sync::Sender<PrewarmRequest>;

// Stops one runtime of the table (the table's stop_runtime) while the
// caller holds the manager's lock; true when a handle was removed.
using StopRuntime = std::function<boost::asio::awaitable<bool>(RuntimeManager&, std::string runtime_id)>;

// The outcome of applying a pending skills refresh on demand.
struct SkillsApplied {
  // applied_live when nothing was pending, else the reload's outcome.
  ApplyOutcome outcome;
  bool operator==(const SkillsApplied&) const = default;
};
// A turn is in flight in the workspace: the change stays pending, marked
// blocked by an active runtime.
struct SkillsPendingActiveTurn {
  bool operator==(const SkillsPendingActiveTurn&) const = default;
};
using SkillsRefreshResult = std::variant<SkillsApplied, SkillsPendingActiveTurn>;

class RuntimeSupervisor {
 public:
  // With a new refresh coordinator, no prewarm notifier, no apply locks.
  static std::shared_ptr<RuntimeSupervisor> create(Layout layout,
                                                   std::shared_ptr<SharedRuntimeManager> manager,
                                                   StopRuntime stop_runtime);

  RuntimeSupervisor(Layout layout, std::shared_ptr<SharedRuntimeManager> manager, StopRuntime stop_runtime);
  RuntimeSupervisor(const RuntimeSupervisor&) = delete;
  RuntimeSupervisor& operator=(const RuntimeSupervisor&) = delete;

  const std::shared_ptr<SharedRuntimeManager>& manager() const { return manager_; }
  const std::shared_ptr<refresh::RuntimeRefreshCoordinator>& refresh_coordinator() const {
    return refresh_coordinator_;
  }
  const Layout& layout() const { return layout_; }

  // Replaces the notifier; none removes it.
  void set_prewarm_notifier(std::optional<PrewarmSender> sender);
  // Posts (workspace id, workspace path) to the notifier without waiting;
  // without a notifier, or with a full or closed queue, nothing happens.
  void notify_prewarm(const std::string& workspace_id, const std::string& workspace_path);

  // The workspace's apply lock (exact id text), made on first use and kept.
  core::sync::AsyncLock refresh_apply_lock(std::string_view workspace_id);

  // Refused with ActiveTurn ("workspace has active turn: <id>") while a
  // runtime of the workspace has a turn in flight: nothing is prepared or
  // stopped. Otherwise prepares the workspace (its error returned as is,
  // runtimes left running), then
  //   host_refresh false: stops every runtime of the workspace;
  //   host_refresh true:  stops its idle runtimes, replaces its hosts and
  //                       the pi hosts, and queues a prewarm.
  // restart_required when a runtime was stopped, else reload_required.
  boost::asio::awaitable<std::expected<ApplyOutcome, WorkspaceControlError>> reload_workspace(
      std::string workspace_id, std::filesystem::path workspace_path, bool host_refresh);

  // Stops the workspace's idle runtimes and asks the backend to replace the
  // workspace's hosts (busy ones after their turn); the number stopped.
  boost::asio::awaitable<std::size_t> request_workspace_host_refresh(std::string workspace_id,
                                                                     std::filesystem::path workspace_path);

  // Asks the backend to replace every host.
  boost::asio::awaitable<void> request_all_workspace_host_refreshes();

  // The models the device catalog last saw for the workspace (or for any
  // workspace of the local backend type); no host is asked.
  boost::asio::awaitable<std::vector<kesh::ModelInfo>> cached_catalog_models(
      std::filesystem::path workspace_path);

  // The first pending state whose id equals the id or whose path equals
  // the path text.
  boost::asio::awaitable<std::optional<refresh::WorkspaceRefreshState>> latest_pending_state(
      std::string workspace_id, std::filesystem::path workspace_path);

  // Under the workspace's apply lock: applies a pending refresh that holds
  // `skills` (other kinds may be pending beside it) by a reload without host
  // refresh, then removes only `skills` from the pending state.
  boost::asio::awaitable<std::expected<SkillsRefreshResult, WorkspaceControlError>>
  apply_pending_skills_refresh(std::string workspace_id, std::filesystem::path workspace_path);

 private:
  boost::asio::awaitable<std::size_t> stop_each(RuntimeManager& manager,
                                                std::vector<std::string> runtime_ids);

  Layout layout_;
  std::shared_ptr<SharedRuntimeManager> manager_;
  std::shared_ptr<refresh::RuntimeRefreshCoordinator> refresh_coordinator_;
  StopRuntime stop_runtime_;

  std::mutex prewarm_mutex_;
  std::optional<PrewarmSender> prewarm_notifier_;  // under prewarm_mutex_

  std::mutex apply_locks_mutex_;
  std::map<std::string, core::sync::AsyncLock, std::less<>> refresh_apply_locks_;  // under apply_locks_mutex_
};

}  // namespace keshd::runtime::supervisor
