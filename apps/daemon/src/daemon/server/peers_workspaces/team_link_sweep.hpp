#pragma once

// The start's team-link sweep: once the team is known, every workspace the
// cloud lists for the team that exists as a directory on this machine gets
// its team links (or loses them, for an app workspace). Never fails: a cloud
// error is logged at debug level and the start goes on.

#include <boost/asio/awaitable.hpp>

#include "backend/backend.hpp"
#include "core/layout.hpp"

namespace keshd::daemon::server::peers_workspaces {

// For the backend's team: skipped when its id is blank; otherwise each row of
// get_workspaces_by_team whose trimmed path is a linkable workspace path and
// an existing directory goes through materialize_team_link, in the cloud's
// order.
boost::asio::awaitable<void> sync_team_shared_dirs_for_known_workspaces(const Layout& layout,
                                                                        backend::Backend& backend);

}  // namespace keshd::daemon::server::peers_workspaces
