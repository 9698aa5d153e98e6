#pragma once

// dispatch_rpc_request: answers one RpcRequest, from the broker or from the
// loopback HTTP API, with exactly one RpcResponse; every failure is carried
// inside the response (`success` false), never as a missing answer.
//
// Runtime start, runtime stop and set-model go to the runtime handlers. A
// request of any other method answers "<Method> not yet implemented"; one
// that names no method answers "unsupported method". Every answer copies the
// request's ids.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string_view>

#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/proto/quorval/runtime_control.pb.hpp"

namespace keshd::daemon::server::runtime_lifecycle {
class RpcRuntimeHandlers;
}  // namespace keshd::daemon::server::runtime_lifecycle

namespace keshd::daemon::server::rpc {

template <class Request>
using RpcHandler = std::function<boost::asio::awaitable<quorval::RpcResponse>(quorval::RpcRequest, Request)>;

// The handlers a request is routed to.
struct RpcDispatchServices {
  RpcHandler<quorval::RuntimeStartRequest> start_runtime;
  RpcHandler<quorval::RuntimeStopRequest> stop_runtime;
  RpcHandler<quorval::SetModelRequest> set_model;
};

// The routes bound to the runtime handlers, which must outlive them.
RpcDispatchServices runtime_routes(runtime_lifecycle::RpcRuntimeHandlers& handlers);

boost::asio::awaitable<quorval::RpcResponse> dispatch_rpc_request(quorval::RpcRequest request,
                                                                  const RpcDispatchServices& services);

// The name of the request's method ("RuntimeStart", ...), empty when none.
std::string_view method_name(const quorval::RpcRequest& request);

}  // namespace keshd::daemon::server::rpc
