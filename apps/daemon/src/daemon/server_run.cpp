// DaemonServer::run: the local services at once, then the waits for what the
// MQTT link needs, the link and its first generation, the main loop, and the
// stop. Each step logs its own failures; nothing here ends the run with an
// error.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "config/home_tree.hpp"
#include "config/provider_config/paths.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/device_id.hpp"
#include "daemon/server.hpp"
#include "daemon/server/control_socket/connection.hpp"
#include "daemon/server/control_socket/listener.hpp"
#include "daemon/server/main_loop/loop.hpp"
#include "daemon/server/main_loop/tick.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "daemon/server/mqtt_restore/first_generation.hpp"
#include "daemon/server/mqtt_restore/restore.hpp"
#include "daemon/server/mqtt_restore/server_neighbours.hpp"
#include "daemon/server/periodic/cloud_tasks.hpp"
#include "daemon/server/periodic/forwarders.hpp"
#include "daemon/server/reply_token/resolve.hpp"
#include "daemon/server/run_parts.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "daemon/server/shutdown/exit.hpp"
#include "daemon/server/startup/link_wait.hpp"
#include "daemon/service.hpp"
#include "mqtt/bootstrap/bootstrap.hpp"
#include "mqtt/supervisor/supervisor.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/binpath/home.hpp"
#include "runtime/refresh/watchers.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/supervisor/auto_apply.hpp"
#include "runtime/supervisor/supervisor.hpp"
#include "runtime/sweeper.hpp"
#include "update/background.hpp"
#include "update/background_plan.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon {
namespace {

namespace asio = boost::asio;
namespace periodic = server::periodic;
namespace sv = mqtt::supervisor;

constexpr std::string_view kLogTarget = "keshd::daemon::server";
constexpr std::chrono::seconds kAutoApplyInterval{1};

// A programming error: the process cannot go on.
[[noreturn]] void die(const char* text) {
  // The text goes straight to stderr, and abort runs no destructors, so no guard further up the
  // stack gets to clean up.
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// The self-updater restarts the daemon only while no agent turn is in flight.
asio::awaitable<bool> runtimes_busy(std::shared_ptr<runtime::SharedRuntimeManager> runtimes) {
  // The manager comes in as a by-value parameter, so it lives in the coroutine frame and outlasts
  // the is_busy lambda that made the call. The guard stays in scope until the return, so the turn
  // check runs under the lock. A lock that yields nothing counts as not busy.
  auto manager = co_await runtimes->lock();
  if (!manager) co_return false;
  co_return (*manager)->has_any_active_turn();
}

// The self-updater's restart goes through the main loop like the control word.
asio::awaitable<void> request_shutdown(server::control_socket::CommandSender loop) {
  // Declared as a SockCommand so that the loop gets the same command type the control socket
  // sends. The result of the send is dropped: the updater has nothing else to try when the loop no
  // longer takes commands.
  server::control_socket::SockCommand shutdown = server::control_socket::command::Shutdown{};
  (void)co_await loop.send(std::move(shutdown));
}

}  // namespace

asio::awaitable<std::expected<void, KeshError>> DaemonServer::run(
    server::main_loop::ShutdownReceiver shutdown_rx, Layout layout, std::filesystem::path config_path) {
  auto executor = co_await asio::this_coro::executor;
  // One shutdown receiver serves the whole run: the watch uses it during the link wait and the
  // first generation, then take() passes it to the main loop. The watch must not be waited on
  // after that.
  server::main_loop::ShutdownWatch shutdown(std::move(shutdown_rx));

  // --- Phase A: local services.
  log::info(kLogTarget, "keshd v0.1.0 starting");
  // The queues exist before anything uses them: start_local_services gets them first, and the
  // forwarders further down move the receiving ends out.
  periodic::ForwarderQueues queues;
  auto advertise = std::make_shared<periodic::SharedAgentTypesAdvertise>();
  // The supervisor later gets this same flag object through its handles. It has to exist, as
  // false, before that hand-over, or the check in phase E aborts the process.
  mqtt_connected = std::make_shared<std::atomic<bool>>(false);
  // Without an update section in the configuration both settings are passed as nullopt, which
  // leaves the choice to background_plan. The result is moved into spawn_background below and
  // cannot be used after it.
  update::PlanOrReason update_plan =
      update::background_plan(layout, config.update ? config.update->automatic : std::nullopt,
                              config.update ? config.update->check_interval_minutes : std::nullopt);
  const std::vector<std::string> agent_types = server::runtime_lifecycle::supported_agent_type_names();

  // The supervisor's stop callback needs only a yes or no, so the error of a failed stop_runtime
  // is reduced to false here.
  runtime_supervisor = runtime::supervisor::RuntimeSupervisor::create(
      layout, runtime_manager, [](runtime::RuntimeManager& manager, std::string id) -> asio::awaitable<bool> {
        auto stopped = co_await manager.stop_runtime(std::move(id));
        co_return stopped.has_value();
      });
  // The supervisor's coordinator is shared by three parties: this server, the runtime manager and
  // the sessions adapter. Attaching it needs the manager's lock, and the inner block releases that
  // lock before the refresh tasks start. If the lock yields nothing, the attachment is skipped and
  // the start goes on.
  refresh_coordinator = runtime_supervisor->refresh_coordinator();
  {
    auto manager = co_await runtime_manager->lock();
    if (manager) (*manager)->attach_refresh_coordinator(refresh_coordinator);
  }
  refresh_auto_apply_task = runtime::supervisor::start_refresh_auto_applier_with_interval(
      executor, runtime_supervisor, kAutoApplyInterval);
  refresh_watch =
      runtime::refresh::start_refresh_watchers(executor, runtime_supervisor, quorval::binpath::home_dir());
  // The execution-context assembler is built for each use (the team wait may
  // still change the actor and the team), so the adapter gets none yet.
  sessions_adapter = http::runtime_adapter::RuntimeManagerAdapter::new_with_execution_context_assembler(
      runtime_manager, config.http.value_or(config::HttpConfig::default_config()).max_event_backlog,
      refresh_coordinator, nullptr);
  sessions_adapter->set_runtime_supervisor(runtime_supervisor);

  server::RunParts parts(*this, layout, config_path, executor);
  // Awaited rather than spawned, so this step is over before the control socket opens.
  co_await parts.start_local_services(queues, advertise);

  // The run keeps its own sender until it returns, so the loop's command
  // queue never reports closed while the loop runs.
  auto [command_tx, command_rx] = server::control_socket::command_queue();
  // The run folder holds the control socket and the HTTP token: only its
  // owner may enter it (and the home and its other folders), whatever the
  // umask made of them before.
  config::home_tree::tighten_private_dirs(layout);
  // This must come after the folders are tightened, or the socket could appear in a folder that
  // others may still enter. The listener is up long before the main loop, so nothing reads its
  // commands until command_rx is handed to that loop.
  server::control_socket::spawn_sock_listener(
      executor, layout.control_endpoint(), command_tx,
      server::control_socket::default_connection_options(parts.resolve_reply_token));
  // Stays false until just before the main loop is entered. The cron executor gets the same flag,
  // so it can tell whether anything is reading the commands it sends. It is installed before
  // cron.start, so that no tick finds the executor missing.
  auto loop_ready = std::make_shared<std::atomic<bool>>(false);
  parts.install_cron_executor(command_tx, loop_ready);
  // Runs a previous process left running are closed before the first tick.
  (void)cron.start(executor);

  // Background updates (and the health mark of this start).
  update::spawn_background(executor, layout, std::move(update_plan),
                           update::BackgroundHooks{
                               .is_busy = [runtimes = runtime_manager]() { return runtimes_busy(runtimes); },
                               .request_shutdown = [loop = command_tx]() { return request_shutdown(loop); },
                               .service_label = std::string(service::kServiceLabel),
                           });

  {
    // Both ends leave the queue set here, unlike the queues below, where only the receiver is
    // moved: the sender goes to the runtime supervisor and the receiver to the forwarder. The
    // supervisor exists before the queue is attached to it, hence the setter.
    auto [prewarm_tx, prewarm_rx] = std::move(queues.prewarm);
    runtime_supervisor->set_prewarm_notifier(std::move(prewarm_tx));
    server::spawn_logged(executor, periodic::forward_prewarm_requests(std::move(prewarm_rx), command_tx));
  }
  // These forwarders put local work on the same command queue as the control socket, so the main
  // loop takes it in turn with the other commands and its state needs no second path in.
  server::spawn_logged(executor, periodic::forward_workspace_registrations(
                                     std::move(queues.registrations.second), command_tx));
  server::spawn_logged(executor, periodic::forward_local_rpc(std::move(queues.local_rpc.second), command_tx));
  server::spawn_logged(executor,
                       periodic::forward_live_ingest(std::move(queues.live_ingest.second), command_tx));
  server::spawn_logged(
      executor, periodic::forward_channel_reloads(std::move(queues.channel_reloads.second), command_tx));
  // Needs only the backend, so it starts ahead of the waits below and does not depend on a broker
  // address being known.
  server::spawn_logged(executor, periodic::run_cloud_heartbeat(backend));

  // The sweeper logs its policy ("attachment detach policy active") itself.
  const runtime::SweeperSettings sweeper = runtime::SweeperSettings::from_config(config);
  {
    std::shared_ptr<runtime::SharedRuntimeManager> shared = runtime_manager;
    // Hides the guard's type behind shared_ptr<void>: the sweeper keeps the pointer while it needs
    // the lock, and dropping the last copy destroys the guard. A null pointer means the lock was
    // not obtained. The capture lives in the lambda object and not in the coroutine frame, so the
    // ManagerLock must outlive every awaitable it returns.
    runtime::ManagerLock lock = [shared]() -> asio::awaitable<std::shared_ptr<void>> {
      auto guard = co_await shared->async_lock().lock();
      if (!guard) co_return nullptr;
      co_return std::make_shared<core::sync::AsyncLock::Guard>(std::move(*guard));
    };
    // The manager and its lock are passed separately, so the sweeper can lock for single steps
    // instead of holding up other users for a whole sweep.
    server::spawn_logged(executor, runtime::run_runtime_sweeper(
                                       shared->manager_for_stepwise_locking(), std::move(lock), sweeper,
                                       [] { return static_cast<std::int64_t>(std::time(nullptr)); }));
  }
  parts.start_team_tasks();
  server::spawn_logged(executor, periodic::advertise_agent_types(backend, agent_types, advertise));
  server::spawn_logged(executor, periodic::report_client_version(backend, daemon_device_id(layout)));

  // These receivers can be taken once. All four are checked before the first is moved, so a second
  // entry aborts without having taken some of them.
  if (!cron_turn_done_rx) die("cron_turn_done_rx already taken (MQTT run loop entered twice)");
  if (!cron_turn_event_rx) die("cron_turn_event_rx already taken (MQTT run loop entered twice)");
  if (!chat_decision_rx) die("chat_decision_rx already taken (MQTT run loop entered twice)");
  if (!cold_attach_rx) die("cold_attach_rx already taken (MQTT run loop entered twice)");
  auto cron_done = std::move(*cron_turn_done_rx);
  auto cron_events = std::move(*cron_turn_event_rx);
  auto chat_decisions = std::move(*chat_decision_rx);
  auto cold_attaches = std::move(*cold_attach_rx);
  // A moved-from optional still reports a value, so without these resets the checks above would
  // pass on a second entry and hand out empty receivers.
  cron_turn_done_rx.reset();
  cron_turn_event_rx.reset();
  chat_decision_rx.reset();
  cold_attach_rx.reset();
  // The same path the listener was given; each way out of the run below removes it.
  const std::filesystem::path control_socket = layout.control_endpoint();

  // --- Phases B to D: a team, a broker address, a token.
  server::startup::LinkPrerequisites needs{
      .has_team = [this] { return config.active_team && !text::is_blank(*config.active_team); },
      .adopt_team_from_disk = [this, layout] { adopt_team_from_disk(layout); },
      .has_broker = [this] { return !text::is_blank(config.mqtt.broker_url); },
      .refetch_bootstrap = [this, layout, config_path]() -> asio::awaitable<void> {
        // Works on this server's own config, the one has_broker reads, so a fetched broker address
        // shows at the next check.
        co_await mqtt::bootstrap::apply_bootstrap_overrides(backend, config, layout, config_path);
      },
      .auth_token = [this]() -> asio::awaitable<std::expected<std::string, std::string>> {
        // The wait needs only the text of a failure, so the backend's error type is flattened to
        // its message.
        auto token = co_await backend->auth_token();
        if (!token) co_return std::unexpected(token.error().message());
        co_return std::move(*token);
      },
      .cached_credential_expiry_epoch = [this] { return backend->cached_credential_expiry_epoch(); },
      .invalidate_cached_credential = [this] { backend->invalidate_cached_credential(); },
      .now_epoch = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
  };
  // The run stays here, with the local services already up, until a team, a broker address and a
  // token are there. An empty result is taken as a shutdown request and ends the run without an
  // error.
  auto token = co_await server::startup::await_link_prerequisites(needs, shutdown);
  if (!token) {
    // Nothing else of the exit runs this early; the HTTP API goes too, so
    // its token file does not outlive the daemon.
    if (auto stop_http = parts.exit_services().stop_http) co_await stop_http();
    server::shutdown::remove_quietly({control_socket});
    co_return std::expected<void, KeshError>();
  }

  // --- Phase E: the MQTT link.
  rebuild_for_team(layout);
  // The same one-time hand-over as for the cron receivers: check, move, then reset, because moving
  // alone would leave the optionals looking full.
  if (!mqtt_command_rx) die("MQTT command receiver already taken");
  if (!mqtt_recovery_rx) die("MQTT recovery receiver already taken");
  if (!mqtt_connected) die("MQTT connected flag must be installed before run");
  sv::SupervisorHandles handles{
      .commands = std::move(*mqtt_command_rx),
      .recovery = std::move(*mqtt_recovery_rx),
      .connected = mqtt_connected,
      .snapshot = mqtt_snapshot,
      .config_path = config_path,
  };
  mqtt_command_rx.reset();
  mqtt_recovery_rx.reset();
  // The worker's state folder is worked out once, here, after the team is settled. The support
  // owner is instead looked up afresh at each call of the second function.
  sv::SupervisorParts link_parts{
      .spawn_worker = sv::worker_spawner(sv::daemon_worker_environment(
          config::home_tree::active_state_dir(layout) / "mqtt",
          [layout] { return config::home_tree::active_support_owner(layout).has_value(); })),
      .bootstrap_refresh = [layout](std::shared_ptr<backend::Backend> cloud, config::DaemonConfig& settings,
                                    std::filesystem::path path) -> asio::awaitable<void> {
        // Uses the backend and settings the supervisor passes in, where refetch_bootstrap above
        // works on the server's own members.
        co_await mqtt::bootstrap::apply_bootstrap_overrides(std::move(cloud), settings, layout,
                                                            std::move(path));
      },
  };
  // The token is moved in, so it must not be read from here on. The supervisor is kept until the
  // run returns, as the link and the restore below are built from it.
  auto supervisor = std::make_unique<sv::MqttSupervisor>(sv::MqttSupervisor::spawn(
      executor, config, actor_id, std::move(*token), backend, std::move(handles), std::move(link_parts)));
  // The events are read first by the loop below and then by the main loop. The inbound queue is
  // not read here at all and goes to the main loop as it is.
  auto supervisor_events = supervisor->take_events();
  auto inbound = supervisor->take_inbound();
  const server::mqtt_inbound::MqttLink link = server::mqtt_inbound::link_to_supervisor(*supervisor);
  // Built once and used twice: for the first generation below, and by the main loop, which gets it
  // as an argument.
  const server::mqtt_inbound::GenerationRestore restore = server::mqtt_restore::make_generation_restore(
      server::mqtt_restore::restore_neighbours_of(*this, *supervisor, parts.publish_actor_state));

  // --- Phase F: the first generation.
  for (;;) {
    // An empty result has two causes, told apart by fired(): the shutdown came, or the
    // supervisor's event queue ended.
    auto event = co_await shutdown.next_of(supervisor_events);
    if (!event && shutdown.fired()) {
      // The supervisor is still running in this case, so it is shut down before the services. In
      // the next case it has ended by itself, and only the services and the socket file are left.
      co_await sv::MqttSupervisor::shutdown(std::move(*supervisor));
      co_await server::shutdown::shutdown_for_exit(parts.exit_services());
      server::shutdown::remove_quietly({control_socket});
      co_return std::expected<void, KeshError>();
    }
    if (!event || std::holds_alternative<sv::supervisor_event::Stopped>(*event)) {
      co_await server::shutdown::shutdown_for_exit(parts.exit_services());
      server::shutdown::remove_quietly({control_socket});
      co_return std::expected<void, KeshError>();
    }
    const auto* connected = std::get_if<sv::supervisor_event::TransportConnected>(&*event);
    // Other events do not matter before the first connection, so the wait simply goes on.
    if (!connected) continue;
    const std::string generation = std::to_string(connected->generation);
    log::info(kLogTarget,
              "MQTT first generation transport connected; restoring subscriptions and daemon state",
              {{"generation", generation}});
    // False does not end the run. If generation 1 is not restored, for example, the loop goes back
    // to waiting, and the next TransportConnected event starts another restore with its own
    // numbers.
    const bool ready = co_await server::mqtt_restore::restore_first_generation(
        restore, link, connected->generation, connected->worker_generation, actor_id);
    if (ready) break;
  }

  // --- The main loop.
  server::LoopQueues loop_queues{
      .shutdown = shutdown.take(),
      .commands = std::move(command_rx),
      .cron_turn_done = std::move(cron_done),
      .cron_turn_events = std::move(cron_events),
      .chat_decisions = std::move(chat_decisions),
      .cold_attaches = std::move(cold_attaches),
      .mqtt_events = std::move(supervisor_events),
      .mqtt_inbound = std::move(inbound),
  };
  // Has to run before loop_queues is moved into the main loop on the last line of this step.
  parts.start_offline_restart_scan(loop_queues);
  // Set before the call and not after it, because run_main_loop comes back only when the daemon is
  // to stop.
  loop_ready->store(true);
  const auto stop = co_await parts.run_main_loop(std::move(loop_queues), link, restore);

  // Both shutdown reasons find the supervisor running and must consume it. They differ only in the
  // log line.
  switch (stop) {
    case server::main_loop::StopReason::ShutdownSignal:
      log::info(kLogTarget, "shutdown signal received, draining channels");
      co_await sv::MqttSupervisor::shutdown(std::move(*supervisor));
      break;
    case server::main_loop::StopReason::ShutdownCommand:
      log::info(kLogTarget, "shutdown control command received, draining channels");
      co_await sv::MqttSupervisor::shutdown(std::move(*supervisor));
      break;
    // The supervisor is already over, so there is nothing to shut down.
    case server::main_loop::StopReason::SupervisorEnded:
      break;
  }
  // The link is down by now in all three cases. The services follow, and the control socket's file
  // goes last.
  co_await server::shutdown::shutdown_for_exit(parts.exit_services());
  server::shutdown::remove_quietly({control_socket});
  co_return std::expected<void, KeshError>();
}

}  // namespace keshd::daemon

#pragma GCC diagnostic pop
