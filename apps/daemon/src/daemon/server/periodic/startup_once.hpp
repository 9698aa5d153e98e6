#pragma once

// One-shot start-up tasks: the prewarm of the agent hosts of at most two
// workspaces (the default first), or of the backend alone when there is none,
// and the registration of the cloud's workspaces with the refresh watch.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/server/peers_workspaces/add_workspace.hpp"
#include "quorval/proto/kesh/workspace.pb.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::periodic {

// What the start-up assembled for one workspace, passed on unchanged.
struct StartupPrewarmEntry {
  std::string worktree;
  std::string workspace_id;
  quorval::runtime_env::EnvMap env;
  bool force_env_override = false;
};

// Each entry in order, the manager locked for each prewarm alone; with no
// entry the backend prewarms without a workspace.
boost::asio::awaitable<void> run_startup_prewarm(std::shared_ptr<runtime::SharedRuntimeManager> manager,
                                                 std::vector<StartupPrewarmEntry> entries);

// The refresh watch registry's upsert (a neighbour).
using UpsertWatch = std::function<boost::asio::awaitable<void>(peers_workspaces::WatchedWorkspace)>;

// Every workspace of the list under `team_id`, one after the other.
boost::asio::awaitable<void> register_watched_workspaces(UpsertWatch upsert,
                                                         std::vector<kesh::WorkspaceInfo> workspaces,
                                                         std::string team_id);

}  // namespace keshd::daemon::server::periodic
