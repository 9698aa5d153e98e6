#pragma once

// What DaemonServer::run wires together: the neighbours each part of the
// server calls (over the server's own fields), the main loop's sources and
// handlers, and the services the exit stops. Kept apart from the run's
// sequence so that the sequence reads as the start-up it is.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/layout.hpp"
#include "core/sync/channel.hpp"
#include "daemon/server/control_socket/connection.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "daemon/server/cron/cron_turn_done.hpp"
#include "daemon/server/main_loop/loop.hpp"
#include "daemon/server/main_loop/shutdown_watch.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "daemon/server/offline_restart/plan.hpp"
#include "daemon/server/periodic/cloud_tasks.hpp"
#include "daemon/server/periodic/forwarders.hpp"
#include "daemon/server/permission_sweep/chat_decision.hpp"
#include "daemon/server/runtime_lifecycle/cold_attach.hpp"
#include "daemon/server/shutdown/exit.hpp"
#include "mqtt/supervisor/supervisor.hpp"
#include "quorval/transport/publisher.hpp"
#include "runtime/events/checked_out_turn_event.hpp"

namespace keshd::daemon {
struct DaemonServer;
}

namespace keshd::daemon::server {

// Runs `task` on `executor` on its own; an exception that escapes it is a
// bug, logged with the task's failure.
void spawn_logged(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task);

// The receiving ends of the main loop's queues, in the loop's source order.
struct LoopQueues {
  main_loop::ShutdownReceiver shutdown;
  control_socket::CommandReceiver commands;
  core::sync::Receiver<cron::CronTurnDone> cron_turn_done;
  runtime::events::CheckedOutTurnReceiver cron_turn_events;
  core::sync::Receiver<permission_sweep::ChatDecision> chat_decisions;
  runtime_lifecycle::ColdAttachReceiver cold_attaches;
  core::sync::Receiver<mqtt::supervisor::MqttSupervisorEvent> mqtt_events;
  core::sync::Receiver<mqtt::supervisor::MqttInbound> mqtt_inbound;
  // Filled by start_offline_restart_scan.
  offline_restart::OfflineRestartPlanReceiver offline_plans;
};

class RunParts {
 public:
  // `server` must outlive this and must not move meanwhile.
  RunParts(DaemonServer& server, Layout layout, std::filesystem::path config_path,
           boost::asio::any_io_executor executor);
  ~RunParts();
  RunParts(const RunParts&) = delete;
  RunParts& operator=(const RunParts&) = delete;

  // The local services of the start-up that need the neighbours here.
  boost::asio::awaitable<void> start_local_services(
      periodic::ForwarderQueues& queues, std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise);
  // The cron service's executor: the loop's sender and its readiness flag.
  void install_cron_executor(control_socket::CommandSender sender,
                             std::shared_ptr<std::atomic<bool>> loop_ready);
  // The periodic reconciles of the configured team.
  void start_team_tasks();
  // The one offline-message restart scan, feeding the loop.
  void start_offline_restart_scan(LoopQueues& queues);

  boost::asio::awaitable<main_loop::StopReason> run_main_loop(LoopQueues queues, mqtt_inbound::MqttLink link,
                                                              mqtt_inbound::GenerationRestore restore);

  shutdown::ExitServices exit_services();

  control_socket::ResolveReplyToken resolve_reply_token;
  std::function<boost::asio::awaitable<quorval::transport::publisher::PublisherResult>()> publish_actor_state;

 private:
  boost::asio::awaitable<void> start_http_api(const periodic::ForwarderQueues& queues,
                                              std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise);
  boost::asio::awaitable<void> start_prewarm();
  // The services of the executor commands (run_commands.cpp).
  void build_command_services();

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keshd::daemon::server
