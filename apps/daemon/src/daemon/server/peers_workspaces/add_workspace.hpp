#pragma once

// apply_add_workspace: registers a folder of this machine as a workspace of
// the team. It checks the folder, records it with the cloud, empties the
// resolver's cache, and then (unless the same add finished less than 120 s
// ago) makes it the agent's default workspace when there is none, links the
// team folders into it, starts a first team sync, puts it under the refresh
// watch, prepares it for agents and prewarms its agent host. Only the checks
// and the cloud upsert can fail the add; later failures are logged. Runs on
// the main loop, which owns `recent`, so nothing here locks.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "daemon/server/peers_workspaces/recent_add.hpp"
#include "quorval/proto/kesh/workspace.pb.hpp"
#include "runtime/refresh/watch_registry.hpp"
#include "workspace/resolver.hpp"

namespace keshd::daemon::server::peers_workspaces {

// How the first team sync after an add ended when it did not fail.
enum class TeamSyncEnd { Complete, Skipped };

// A folder to watch for runtime refreshes.
using runtime::refresh::WatchedWorkspace;

// Operations of neighbours that the add calls.
struct WorkspaceAddNeighbours {
  // Links the team's folders into the workspace.
  std::function<void(const std::string& team_id, const std::filesystem::path& workspace)>
      materialize_team_link;
  // The team share's auto sync setting, read from disk.
  std::function<bool()> team_share_auto_sync_enabled;
  // One sync of the team; run in a detached task. Empty while the daemon
  // has no team sync: then none is started and nothing is logged about it.
  std::function<boost::asio::awaitable<std::expected<TeamSyncEnd, std::string>>(std::string team_id)>
      sync_team;
  // Empty while the server has no refresh watch registry.
  std::function<boost::asio::awaitable<void>(WatchedWorkspace)> upsert_watch;
  // Prepares the folder for agents.
  std::function<std::expected<void, std::string>(const std::filesystem::path& workspace)> prepare_workspace;
  // kick_prewarm_for_workspace bound to the server's assembler and manager.
  std::function<boost::asio::awaitable<void>(std::string worktree, std::string workspace_id)> kick_prewarm;
};

struct WorkspaceAddContext {
  Layout layout;
  std::shared_ptr<backend::Backend> backend;
  std::shared_ptr<workspace::resolver::WorkspaceResolver> resolver;
  RecentWorkspaceAdds& recent;
  WorkspaceAddNeighbours neighbours;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// What callers turn into their reply; `workspace` is present exactly on success.
struct WorkspaceAddOutcome {
  bool ok = false;
  std::string error;
  std::optional<kesh::WorkspaceInfo> workspace;
};

boost::asio::awaitable<WorkspaceAddOutcome> apply_add_workspace(WorkspaceAddContext& context,
                                                                std::string path);

// The text of a path's last component, or the whole path when it has none.
std::string workspace_display_name(const std::filesystem::path& path);

}  // namespace keshd::daemon::server::peers_workspaces
