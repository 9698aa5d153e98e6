/*
 * Carries an encoded RPC request through decoding, dispatch and encoding. Only a failed decode or
 * encode becomes the error value here.
 */
#include "daemon/server/command_executor/local_rpc.hpp"

#include <utility>

#include "core/log.hpp"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "keshd::daemon::server";
}  // namespace

asio::awaitable<std::expected<control_socket::Bytes, std::string>> handle_local_rpc(
    control_socket::Bytes request, const rpc::RpcDispatchServices& services) {
  auto decoded = quorval::RpcRequest::decode(request);
  if (!decoded) co_return std::unexpected("failed to decode RpcRequest: " + decoded.error().to_string());
  // Logged before the dispatch, because the decoded request is moved into it.
  log::info(kLogTarget, "dispatching local (HTTP) RpcRequest",
            {{"request_id", decoded->request_id}, {"requester_actor_id", decoded->requester_actor_id}});
  auto response = co_await rpc::dispatch_rpc_request(std::move(*decoded), services);
  control_socket::Bytes encoded;
  // encode fills the buffer and reports success separately, so the buffer is returned only after
  // this test.
  if (auto written = response.encode(encoded); !written) {
    co_return std::unexpected(std::string("failed to encode RpcResponse"));
  }
  co_return encoded;
}

}  // namespace keshd::daemon::server::command_executor
