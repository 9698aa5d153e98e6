#pragma once

// Failed RPC responses that the runtime handlers and the RPC dispatcher send
// back: each copies the request's `request_id`, `requester_client_id` and
// `requester_actor_id` and sets `success` false.
//   reject_stop         error = text; result RuntimeStopResult{accepted
//                       false, rejected_reason = text}
//   reject_set_model    error = text; result SetModelResult{success false,
//                       error = text}
//   not_yet_implemented error = "<text> not yet implemented"; no result

#include <string_view>

#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::daemon::server::control_socket {

quorval::RpcResponse reject_stop(const quorval::RpcRequest& request, std::string_view text);
quorval::RpcResponse reject_set_model(const quorval::RpcRequest& request, std::string_view text);
quorval::RpcResponse not_yet_implemented(const quorval::RpcRequest& request, std::string_view text);

}  // namespace keshd::daemon::server::control_socket
