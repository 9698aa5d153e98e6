#pragma once

// The agent commands' neighbours in the running daemon: the sender's role
// from the server's cloud, the runtime start of the start services, and the
// session events and actor state of session messaging.

#include "daemon/server/rpc/agent_command.hpp"

namespace keshd::daemon {
struct DaemonServer;
}
namespace keshd::daemon::server::messaging {
class SessionMessaging;
}
namespace keshd::daemon::server::wiring {
class StartServices;
}

namespace keshd::daemon::server::rpc {

// Every argument must outlive the result.
AgentCommandNeighbours server_agent_command_neighbours(DaemonServer& server, wiring::StartServices& start,
                                                       messaging::SessionMessaging& messages);

}  // namespace keshd::daemon::server::rpc
