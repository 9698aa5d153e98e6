#include "daemon/server/wiring/team_sync.hpp"

namespace keshd::daemon::server::wiring {

std::expected<peers_workspaces::TeamSyncEnd, std::string> team_sync_end(
    const sync::dispatch::SyncStatus& status) {
  // A skip keeps the error of an earlier attempt; this attempt did not fail.
  if (status.skipped) return peers_workspaces::TeamSyncEnd::Skipped;
  if (status.last_error) return std::unexpected(*status.last_error);
  return peers_workspaces::TeamSyncEnd::Complete;
}

std::function<boost::asio::awaitable<std::expected<peers_workspaces::TeamSyncEnd, std::string>>(std::string)>
initial_team_sync(sync::dispatch::SyncDispatcher dispatcher) {
  return [dispatcher](std::string team_id)
             -> boost::asio::awaitable<std::expected<peers_workspaces::TeamSyncEnd, std::string>> {
    // A copy per run: the detached task outlives the add.
    sync::dispatch::SyncDispatcher copy = dispatcher;
    co_return team_sync_end(co_await copy.sync_team(std::move(team_id), false, false, false));
  };
}

}  // namespace keshd::daemon::server::wiring
