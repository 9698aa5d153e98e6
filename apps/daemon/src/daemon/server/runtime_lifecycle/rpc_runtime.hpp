#pragma once

// The RPC handlers of runtime requests: start, stop and set-model. Each
// turns its request into runtime-manager work and answers with exactly one
// RpcResponse carrying the method's typed result and the request's ids;
// every failure is an answer with `success` false, never a missing one.
// A start that fails on a full agent host evicts one idle attachment of
// another session and retries once.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>

#include "config/session_store.hpp"
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/proto/quorval/runtime_control.pb.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

// What the handlers ask of the rest of the daemon.
struct RpcRuntimeNeighbours {
  // The runtime start (apply_start_runtime with the server's state).
  std::function<boost::asio::awaitable<StartRuntimeResult>(StartRuntimeArgs)> apply_start_runtime;
  std::function<boost::asio::awaitable<void>()> publish_actor_state;
  std::function<boost::asio::awaitable<void>(std::string runtime_id)> publish_runtime_detached;
};

class RpcRuntimeHandlers {
 public:
  // `manager` and `store` must outlive this value.
  RpcRuntimeHandlers(runtime::SharedRuntimeManager& manager, config::session_store::SessionStore& store,
                     std::filesystem::path store_path, std::string actor_id, RpcRuntimeNeighbours neighbours);

  boost::asio::awaitable<quorval::RpcResponse> handle_start_runtime(quorval::RpcRequest request,
                                                                    quorval::RuntimeStartRequest start);
  boost::asio::awaitable<quorval::RpcResponse> handle_stop_runtime(quorval::RpcRequest request,
                                                                   quorval::RuntimeStopRequest stop);
  boost::asio::awaitable<quorval::RpcResponse> handle_set_model(quorval::RpcRequest request,
                                                                quorval::SetModelRequest set_model);

 private:
  // The spawn key an address names, logging a translation with `what`.
  boost::asio::awaitable<std::optional<std::string>> spawn_key(const std::string& address,
                                                               std::string_view what);

  runtime::SharedRuntimeManager& manager_;
  config::session_store::SessionStore& store_;
  std::filesystem::path store_path_;
  std::string actor_id_;
  RpcRuntimeNeighbours neighbours_;
};

// The start arguments of a request, the agent type already resolved.
StartRuntimeArgs start_args_from_request(const quorval::RuntimeStartRequest& start,
                                         kesh::AgentType agent_type);

}  // namespace keshd::daemon::server::runtime_lifecycle
