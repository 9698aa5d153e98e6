/*
 * Routes one request to the handler for its method and turns whatever has no route into a refusal.
 * The routes are a set of functions bound to the runtime handlers, and the dispatch tests the
 * request's variant against them one after another.
 */
#include "daemon/server/rpc/dispatch.hpp"

#include <utility>
#include <variant>

#include "daemon/server/control_socket/rpc_rejections.hpp"
#include "daemon/server/runtime_lifecycle/rpc_runtime.hpp"

namespace keshd::daemon::server::rpc {

namespace asio = boost::asio;

namespace {

// Built by hand because there is no method name to report; the ids are copied so the requester can
// match the refusal to its request.
quorval::RpcResponse unsupported_method(const quorval::RpcRequest& request) {
  quorval::RpcResponse response;
  response.request_id = request.request_id;
  response.success = false;
  response.error = "unsupported method";
  response.requester_client_id = request.requester_client_id;
  response.requester_actor_id = request.requester_actor_id;
  return response;
}

}  // namespace

RpcDispatchServices runtime_routes(runtime_lifecycle::RpcRuntimeHandlers& handlers) {
  RpcDispatchServices services;
  services.start_runtime = [&handlers](quorval::RpcRequest request, quorval::RuntimeStartRequest start) {
    return handlers.handle_start_runtime(std::move(request), std::move(start));
  };
  services.stop_runtime = [&handlers](quorval::RpcRequest request, quorval::RuntimeStopRequest stop) {
    return handlers.handle_stop_runtime(std::move(request), std::move(stop));
  };
  services.set_model = [&handlers](quorval::RpcRequest request, quorval::SetModelRequest set_model) {
    return handlers.handle_set_model(std::move(request), std::move(set_model));
  };
  return services;
}

std::string_view method_name(const quorval::RpcRequest& request) {
  if (!request.method) return {};
  return std::visit([](const auto& arm) -> std::string_view { return arm.kName; }, *request.method);
}

// The services are held by reference across the co_await, so they must stay alive until the answer
// is there, not just until this call returns.
asio::awaitable<quorval::RpcResponse> dispatch_rpc_request(quorval::RpcRequest request,
                                                           const RpcDispatchServices& services) {
  if (!request.method) co_return unsupported_method(request);
  auto& method = *request.method;
  // An unset route counts as no match, because calling an empty std::function throws; such a
  // request falls through to the refusal at the end.
  if (auto* start = std::get_if<quorval::RpcRequest::RuntimeStart>(&method);
      start && services.start_runtime) {
    // Copied out first, since start points into the request that is moved in the next call; the
    // handler still receives the whole request with its method in it.
    auto value = start->value;
    co_return co_await services.start_runtime(std::move(request), std::move(value));
  }
  if (auto* stop = std::get_if<quorval::RpcRequest::RuntimeStop>(&method); stop && services.stop_runtime) {
    auto value = stop->value;
    co_return co_await services.stop_runtime(std::move(request), std::move(value));
  }
  if (auto* set_model = std::get_if<quorval::RpcRequest::SetModel>(&method);
      set_model && services.set_model) {
    auto value = set_model->value;
    co_return co_await services.set_model(std::move(request), std::move(value));
  }
  co_return control_socket::not_yet_implemented(request, method_name(request));
}

}  // namespace keshd::daemon::server::rpc
