#pragma once

// The refresh watch and team link neighbours of a runtime start and a
// workspace add. The registry is the server's `refresh_watch` field, read at
// each call: the start-up fills it in, and while it is empty nothing is
// registered.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/layout.hpp"
#include "runtime/refresh/watch_registry.hpp"

namespace keshd::daemon::server::wiring {

// StartPeers::watch_workspace: the started workspace under its id, or under
// the id derived from its folder when it has none, with the team text.
// `registry` (the server's field) must outlive the result.
std::function<boost::asio::awaitable<void>(std::string workspace_id, std::string path, std::string team)>
watch_started_workspace(const std::shared_ptr<runtime::refresh::RefreshWatchRegistry>& registry);

// WorkspaceAddNeighbours::upsert_watch over the same field.
std::function<boost::asio::awaitable<void>(runtime::refresh::WatchedWorkspace)> watch_added_workspace(
    const std::shared_ptr<runtime::refresh::RefreshWatchRegistry>& registry);

// WorkspaceAddNeighbours::materialize_team_link: the team links of the
// workspace in `layout`'s team store.
std::function<void(const std::string& team_id, const std::filesystem::path& workspace)>
team_link_materializer(Layout layout);

}  // namespace keshd::daemon::server::wiring
