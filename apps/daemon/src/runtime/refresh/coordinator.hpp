#pragma once

// RuntimeRefreshCoordinator: the pending configuration changes of each
// workspace, from their recording until an apply clears them, and the short
// windows in which a workspace's file watch is ignored because the daemon is
// writing there itself. One shared coordinator lives as long as the daemon;
// the runtime manager keeps a reference.
//
// The states sit behind one asynchronous lock (the operations that take it
// are coroutines); the watch suppressions behind a plain mutex. An apply is
// mark_applying -> reload -> clear_applied (success) or mark_apply_failed,
// both with the ticket mark_applying gave.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/refresh/state.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::refresh {

class RuntimeRefreshCoordinator {
 public:
  // Empty: no states, no suppressions.
  static std::shared_ptr<RuntimeRefreshCoordinator> create();

  // Adds the change to the workspace's state (created when missing), which
  // becomes pending again with its blocked flag and last error cleared.
  boost::asio::awaitable<void> record_change(std::string workspace_id, std::filesystem::path workspace_path,
                                             RefreshChangeKind kind, RefreshSource source);

  // Sets the flag of a held state; creates none.
  boost::asio::awaitable<void> set_auto_apply_blocked_by_active_runtime(std::string workspace_id,
                                                                        bool blocked);

  // Marks the state applying (creating it when missing) under a new token.
  boost::asio::awaitable<ApplyTicket> mark_applying(std::string workspace_id,
                                                    std::filesystem::path workspace_path);

  // After a successful apply under `ticket`: removes the state unless a
  // change was recorded since (a watcher-only skills state goes anyway).
  boost::asio::awaitable<void> clear_applied(std::string workspace_id, ApplyTicket ticket);

  // After a failed apply under `ticket`: the state is failed with the error,
  // its changes still pending. A stale ticket changes nothing.
  boost::asio::awaitable<void> mark_apply_failed(std::string workspace_id,
                                                 std::filesystem::path workspace_path, ApplyTicket ticket,
                                                 std::string error);

  // After a caller applied `kind` itself: removes it; the state goes when no
  // kind remains, else is pending again with its marks cleared.
  boost::asio::awaitable<void> clear_change_kind(std::string workspace_id, RefreshChangeKind kind);

  // Copies of the pending states (not applying, not failed), in no
  // particular order.
  boost::asio::awaitable<std::vector<WorkspaceRefreshState>> pending_workspace_states() const;

  // Until now + `duration`, file-watch changes of `kinds` for the workspace
  // are not to be recorded. A suppression is never shortened.
  void suppress_workspace_watch(std::string_view workspace_id, std::span<const RefreshChangeKind> kinds,
                                std::chrono::steady_clock::duration duration);
  bool is_watch_suppressed(std::string_view workspace_id, RefreshChangeKind kind);

  RuntimeRefreshCoordinator() = default;

 private:
  struct WatchSuppression {
    std::set<RefreshChangeKind> kinds;
    std::chrono::steady_clock::time_point until;
  };

  WorkspaceRefreshState& state_for(const std::string& workspace_id,
                                   const std::filesystem::path& workspace_path,
                                   std::chrono::system_clock::time_point now);

  core::sync::AsyncLock lock_;
  std::map<std::string, WorkspaceRefreshState> workspaces_;  // under lock_
  std::uint64_t next_apply_token_ = 1;                       // under lock_

  std::mutex suppress_mutex_;
  std::map<std::string, std::vector<WatchSuppression>, std::less<>> suppressions_;
};

// The process-wide coordinator: the first call stores its coordinator, later
// calls change nothing.
void set_global_coordinator(std::shared_ptr<RuntimeRefreshCoordinator> coordinator);
std::shared_ptr<RuntimeRefreshCoordinator> global_coordinator();

}  // namespace keshd::runtime::refresh
