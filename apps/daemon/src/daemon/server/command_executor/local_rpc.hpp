#pragma once

// handle_local_rpc: an encoded RpcRequest forwarded by the loopback HTTP API.
// Bytes that do not decode answer "failed to decode RpcRequest: {}";
// otherwise the request is dispatched and its response (errors inside it)
// is the encoded answer.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "daemon/server/control_socket/sock_command.hpp"
#include "daemon/server/rpc/dispatch.hpp"

namespace keshd::daemon::server::command_executor {

boost::asio::awaitable<std::expected<control_socket::Bytes, std::string>> handle_local_rpc(
    control_socket::Bytes request, const rpc::RpcDispatchServices& services);

}  // namespace keshd::daemon::server::command_executor
