#pragma once

// What RunParts keeps for the whole run: the server's neighbours built over
// its fields. Private to the run's wiring files.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>

#include "core/layout.hpp"
#include "daemon/server/channels/services.hpp"
#include "daemon/server/command_executor/executor.hpp"
#include "daemon/server/messaging/adapters.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/messaging/session_routing.hpp"
#include "daemon/server/permission_sweep/neighbours.hpp"
#include "daemon/server/permission_sweep/sweep.hpp"
#include "daemon/server/rpc/agent_command.hpp"
#include "daemon/server/rpc/dispatch.hpp"
#include "daemon/server/run_parts.hpp"
#include "daemon/server/runtime_lifecycle/idle_detach.hpp"
#include "daemon/server/runtime_lifecycle/rpc_runtime.hpp"
#include "daemon/server/wiring/start_services.hpp"

namespace keshd::daemon::server {

struct RunParts::State {
  DaemonServer& server;
  Layout layout;
  std::filesystem::path config_path;
  boost::asio::any_io_executor executor;
  std::unique_ptr<permission_sweep::SharedManagerAnswers> answers;
  std::unique_ptr<messaging::SessionMessaging> messaging;
  std::unique_ptr<messaging::SweepOutput> output;
  rpc::RpcDispatchServices rpc_routes;
  std::unique_ptr<wiring::StartServices> start;
  // Session message routing over `start`; it is also start's catch-up routing.
  std::unique_ptr<messaging::SessionRouter> router;
  std::unique_ptr<runtime_lifecycle::RpcRuntimeHandlers> rpc_handlers;
  std::unique_ptr<rpc::AgentCommands> agent_commands;
  std::unique_ptr<permission_sweep::PermissionSweep> sweep;
  runtime_lifecycle::IdleDetachNeighbours idle_detach;
  std::unique_ptr<channels::ChannelCommandServices> channel_commands;
  std::unique_ptr<command_executor::CommandServices> commands;
  // Where knowledge requests run, off the loop's threads.
  std::unique_ptr<boost::asio::thread_pool> blocking;
};

}  // namespace keshd::daemon::server
