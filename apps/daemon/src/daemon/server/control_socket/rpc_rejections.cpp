/*
 * Builds RPC responses that report failure. One helper copies the identifiers that tie a response
 * to its request and sets the error; the public functions go through it, and two of them add a
 * typed result that repeats the refusal in its own fields.
 */
#include "daemon/server/control_socket/rpc_rejections.hpp"

#include "quorval/proto/quorval/runtime_control.pb.hpp"

#include <string>

namespace keshd::daemon::server::control_socket {
namespace {

// The result is left unset, so a caller that needs a typed one must add it afterwards.
quorval::RpcResponse failed(const quorval::RpcRequest& request, std::string error) {
  quorval::RpcResponse response;
  response.request_id = request.request_id;
  response.requester_client_id = request.requester_client_id;
  response.requester_actor_id = request.requester_actor_id;
  response.success = false;
  response.error = std::move(error);
  return response;
}

}  // namespace

quorval::RpcResponse reject_stop(const quorval::RpcRequest& request, std::string_view text) {
  quorval::RpcResponse response = failed(request, std::string(text));
  quorval::RuntimeStopResult result;
  result.accepted = false;
  result.rejected_reason = std::string(text);
  response.result = quorval::RpcResponse::RuntimeStopResult{std::move(result)};
  return response;
}

quorval::RpcResponse reject_set_model(const quorval::RpcRequest& request, std::string_view text) {
  quorval::RpcResponse response = failed(request, std::string(text));
  quorval::SetModelResult result;
  result.success = false;
  result.error = std::string(text);
  // The outer SetModelResult is the response's wrapper for this kind of result; the inner one is
  // the message it holds.
  response.result = quorval::RpcResponse::SetModelResult{std::move(result)};
  return response;
}

quorval::RpcResponse not_yet_implemented(const quorval::RpcRequest& request, std::string_view text) {
  // A text of "Foo" gives the error "Foo not yet implemented".
  return failed(request, std::string(text) + " not yet implemented");
}

}  // namespace keshd::daemon::server::control_socket
