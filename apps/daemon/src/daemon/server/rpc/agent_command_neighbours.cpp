#include "daemon/server/rpc/agent_command_neighbours.hpp"

#include <utility>

#include "daemon/server.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/wiring/start_services.hpp"

namespace keshd::daemon::server::rpc {

AgentCommandNeighbours server_agent_command_neighbours(DaemonServer& server, wiring::StartServices& start,
                                                       messaging::SessionMessaging& messages) {
  DaemonServer* daemon = &server;
  wiring::StartServices* starts = &start;
  messaging::SessionMessaging* published = &messages;
  return AgentCommandNeighbours{
      // Read at each call, like the rest of the server's fields.
      .resolve_role =
          [daemon](std::string sender) {
            return runtime_lifecycle::resolve_role(daemon->backend, std::move(sender));
          },
      .apply_start_runtime =
          [starts](runtime_lifecycle::StartRuntimeArgs args) {
            return starts->apply_start_runtime(std::move(args));
          },
      .publish_session_event =
          [published](std::string runtime_id, kesh::SessionEvent event) {
            return published->publish_session_event(std::move(runtime_id), std::move(event));
          },
      .publish_runtime_detached =
          [published](std::string runtime_id) {
            return published->publish_runtime_detached(std::move(runtime_id));
          },
  };
}

}  // namespace keshd::daemon::server::rpc
