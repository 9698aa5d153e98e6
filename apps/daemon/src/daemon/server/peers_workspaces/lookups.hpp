#pragma once

// The server's small workspace lookups: the cloud list of the agent's
// workspaces on this machine, the default workspace for publishing, and the
// workspace of a collaboration session. None of them fails or locks; they
// degrade to an empty list, empty texts or none.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "quorval/proto/kesh/workspace.pb.hpp"
#include "workspace/resolver.hpp"

namespace keshd::daemon::server::peers_workspaces {

// Rows listable on this machine, in the cloud's order.
boost::asio::awaitable<std::vector<kesh::WorkspaceInfo>> cloud_workspace_list(const Layout& layout,
                                                                              backend::Backend& backend);

struct PublishDefault {
  std::string workspace_id;  // possibly empty
  std::string path;          // possibly empty
  bool operator==(const PublishDefault&) const = default;
};

// The cloud's default workspace of `actor_id`, else the resolver's default.
boost::asio::awaitable<PublishDefault> resolve_default_workspace_for_publish(
    backend::Backend& backend, workspace::resolver::WorkspaceResolver& resolver, std::string actor_id,
    std::optional<std::string> team_id);

// The daemon agent's workspace in the session, else the publish default's id.
boost::asio::awaitable<std::optional<std::string>> resolve_collab_workspace_id(
    backend::Backend& backend, workspace::resolver::WorkspaceResolver& resolver, std::string actor_id,
    std::optional<std::string> team_id, std::string session_id);

}  // namespace keshd::daemon::server::peers_workspaces
