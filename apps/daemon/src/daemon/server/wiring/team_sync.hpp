#pragma once

// The workspace add's first team sync, run on a copy of the server's sync
// dispatcher and turned into how it ended.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>

#include "daemon/server/peers_workspaces/add_workspace.hpp"
#include "sync/dispatch/dispatcher.hpp"

namespace keshd::daemon::server::wiring {

// A skipped attempt reports `Skipped` (an older error it still carries is not
// this attempt's); otherwise the recorded error fails it.
std::expected<peers_workspaces::TeamSyncEnd, std::string> team_sync_end(
    const sync::dispatch::SyncStatus& status);

std::function<boost::asio::awaitable<std::expected<peers_workspaces::TeamSyncEnd, std::string>>(std::string)>
initial_team_sync(sync::dispatch::SyncDispatcher dispatcher);

}  // namespace keshd::daemon::server::wiring
