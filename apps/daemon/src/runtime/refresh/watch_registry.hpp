#pragma once

// The workspaces the refresh watchers look at. One shared registry lives as
// long as the daemon: workspaces are added or replaced (upsert_workspace),
// never removed, except that one workspace id stays under one folder only.
// Every upsert rings the watch task, which then brings its watches in line
// at once; rings while it is busy count as one.
//
// The map sits behind a plain mutex that is never held across a wait; the
// operations stay coroutines so that callers do not depend on that.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::runtime::refresh {

struct WatchedWorkspace {
  // Under this id the coordinator records the workspace's changes: the
  // cloud workspace id when known, else workspace_runtime_id of the folder.
  std::string workspace_id;
  std::filesystem::path workspace_path;
  // Trimmed; absent when blank.
  std::optional<std::string> team_id;

  // The team id trimmed, a blank one absent.
  static WatchedWorkspace create(std::string workspace_id, std::filesystem::path workspace_path,
                                 std::optional<std::string_view> team_id);

  bool operator==(const WatchedWorkspace&) const = default;
};

class RefreshWatchRegistry {
 public:
  // Each initial workspace under its folder, a later one replacing an
  // earlier one with the same folder.
  explicit RefreshWatchRegistry(std::vector<WatchedWorkspace> initial = {});

  // Drops entries of the same id under another folder, enters `workspace`
  // under its folder, then rings the watch task.
  boost::asio::awaitable<void> upsert_workspace(WatchedWorkspace workspace);
  // Copies, in no particular order.
  boost::asio::awaitable<std::vector<WatchedWorkspace>> snapshot() const;
  // Copies of the workspaces whose team id equals `team_id` byte for byte.
  boost::asio::awaitable<std::vector<WatchedWorkspace>> snapshot_for_team(std::string team_id) const;

  // The watch task's doorbell; rung after each upsert.
  void set_wakeup(std::function<void()> ring);

  // The same as snapshot(), for the watch task's own thread-free use.
  std::vector<WatchedWorkspace> copy() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, WatchedWorkspace> workspaces_;  // under mutex_
  std::function<void()> ring_;                                    // under mutex_
};

}  // namespace keshd::runtime::refresh
