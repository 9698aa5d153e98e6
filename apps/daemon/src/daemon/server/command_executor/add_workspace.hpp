#pragma once

// handle_add_workspace_sock: registers a folder as a workspace for a local
// caller and turns the add's outcome into the reply:
//   {"ok":true,"result":{"workspace_id","path","display_name"}}, or
//   "result":null when the add gave no workspace record;
//   {"ok":false,"error":text} when the add failed.
// A successful add that gave a workspace record changed the workspace set:
// "workspaces.changed" (empty hint) is published on the actor's notify
// topic, and a failed publish is ignored.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "daemon/server/peers_workspaces/add_workspace.hpp"

namespace keshd::daemon::server::command_executor {

struct AddWorkspaceServices {
  std::function<boost::asio::awaitable<peers_workspaces::WorkspaceAddOutcome>(std::string path)>
      apply_add_workspace;
  // Publishes a notification (event type, refresh hint); failures are the publisher's to drop.
  std::function<boost::asio::awaitable<void>(std::string event_type, std::string refresh_hint)>
      publish_notify;
};

boost::asio::awaitable<std::string> handle_add_workspace_sock(std::string path,
                                                              const AddWorkspaceServices& services);

}  // namespace keshd::daemon::server::command_executor
