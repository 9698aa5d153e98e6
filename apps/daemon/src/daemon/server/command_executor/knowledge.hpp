#pragma once

// The least "knowledge" command while the team knowledge vault is not part
// of the daemon: the request is answered from a blocking worker, never on
// the main loop, in the vault's reply shape
//   {"ok":false,"error":message,"errorCode":code}
// "no_team" when the daemon is not onboarded to a team (checked first, as
// the vault does), "unavailable" otherwise. A reply whose requester is gone
// is dropped.

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "core/layout.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::command_executor {

// The reply text for `request` under the active team `team`.
std::string knowledge_reply(const std::string& team, const quorval::records::JsonValue& request);

// Posts the work to `blocking` and returns at once.
void spawn_knowledge(boost::asio::any_io_executor blocking, Layout layout,
                     quorval::records::JsonValue request, control_socket::TextReply reply);

}  // namespace keshd::daemon::server::command_executor
