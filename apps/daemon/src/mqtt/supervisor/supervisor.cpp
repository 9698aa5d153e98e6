/*
 * Builds the channels between the daemon server, the supervisor task and the watchdog, starts both
 * tasks and keeps the server's ends in one handle. Requests go in through the control and
 * disposition channels; events and inbound messages come out through receivers that the server
 * takes from the handle. The link status is read from the shared snapshot without asking the task.
 * Ending the link means sending both stop signals and then joining both tasks.
 */
#include "mqtt/supervisor/supervisor.hpp"

#include <utility>

#include "core/log.hpp"
#include "mqtt/supervisor/supervisor_task.hpp"
#include "mqtt/supervisor/watchdog.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";

// The coroutines below own copies of the channel ends they use, so the
// handle may go while they wait.

asio::awaitable<void> send_rebuild(core::sync::Sender<MqttControl> control, std::uint64_t generation,
                                   std::uint64_t worker_generation, std::string reason) {
  MqttControl request = control::RebuildGeneration{generation, worker_generation, std::move(reason)};
  auto sent = co_await control.send(std::move(request));
  if (!sent) log::warn(kLogTarget, "MQTT supervisor closed before rebuild request could be delivered");
}

// Waits twice, first for channel space and then for the answer. A closed channel, a reply that
// never comes and a refusal all give false, so a caller cannot tell them apart.
asio::awaitable<bool> send_mark_ready(core::sync::Sender<MqttControl> control, std::uint64_t generation,
                                      std::uint64_t worker_generation) {
  auto [reply, answer] = core::sync::oneshot<bool>();
  MqttControl request = control::MarkReady{generation, worker_generation, std::move(reply)};
  auto sent = co_await control.send(std::move(request));
  if (!sent) co_return false;
  auto accepted = co_await answer.receive();
  co_return accepted.has_value() && *accepted;
}

asio::awaitable<void> send_disposition(core::sync::Sender<InboundDisposition> dispositions, std::uint64_t id,
                                       MqttInboundDisposition disposition) {
  InboundDisposition verdict{id, std::move(disposition)};
  auto sent = co_await dispositions.send(std::move(verdict));
  // The item stays in the durable inbox; a later worker hands it on again.
  if (!sent) {
    log::warn(kLogTarget, "MQTT supervisor closed before durable inbound disposition",
              {{"id", std::to_string(id)}, {"error", "the supervisor's disposition channel is closed"}});
  }
}

}  // namespace

MqttSupervisor::MqttSupervisor(MqttSupervisor&&) noexcept = default;
MqttSupervisor& MqttSupervisor::operator=(MqttSupervisor&&) noexcept = default;
MqttSupervisor::~MqttSupervisor() = default;

MqttSupervisor MqttSupervisor::spawn(const asio::any_io_executor& executor, config::DaemonConfig config,
                                     std::string username, std::string password,
                                     std::shared_ptr<backend::Backend> backend, SupervisorHandles handles,
                                     SupervisorParts parts) {
  // Unbounded, because the supervisor emits events with try_send and does not wait for the reader;
  // with a limit, a slow reader would lose events.
  auto [event_sender, event_receiver] = core::sync::channel<MqttSupervisorEvent>(core::sync::kUnbounded);
  auto [inbound_sender, inbound_receiver] = core::sync::channel<MqttInbound>(kInboundCapacity);
  auto [disposition_sender, disposition_receiver] =
      core::sync::channel<InboundDisposition>(kWorkerDispositionCapacity);
  auto [control_sender, control_receiver] = core::sync::channel<MqttControl>(kControlCapacity);
  auto [shutdown_sender, shutdown_receiver] = core::sync::channel<std::monostate>(1);
  auto [watchdog_stop_sender, watchdog_stop_receiver] = core::sync::channel<std::monostate>(1);
  // Starts at the present time and exists before either task, because the watchdog and the
  // supervisor share this one object.
  auto heartbeat = std::make_shared<MqttHeartbeat>(parts.clock->wall_ms());

  MqttSupervisor supervisor;
  // The watchdog gets copies of the control sender and the clock. This has to happen before
  // `parts` is moved into the inputs and the sender into the handle.
  supervisor.watchdog_task_ = JoinHandle::spawn(
      executor, mqtt_watchdog(heartbeat, control_sender, std::move(watchdog_stop_receiver), parts.clock));

  SupervisorTaskInputs inputs{
      .worker_executor = executor,
      .config = std::move(config),
      .config_path = std::move(handles.config_path),
      .username = std::move(username),
      .password = std::move(password),
      .backend = std::move(backend),
      .shutdown = std::move(shutdown_receiver),
      .commands = std::move(handles.commands),
      .dispositions = std::move(disposition_receiver),
      .control = std::move(control_receiver),
      .recovery = std::move(handles.recovery),
      .events = std::move(event_sender),
      .inbound = std::move(inbound_sender),
      .connected = std::move(handles.connected),
      .snapshot = handles.snapshot,
      .heartbeat = std::move(heartbeat),
      .parts = std::move(parts),
  };
  // Both tasks are started before the handle gets its channel ends. What a task sends in the
  // meantime waits in the channels, whose receivers are still held by the locals here.
  supervisor.supervisor_task_ = JoinHandle::spawn(executor, run_supervisor(std::move(inputs)));

  supervisor.shutdown_sender_ = std::move(shutdown_sender);
  supervisor.watchdog_stop_sender_ = std::move(watchdog_stop_sender);
  supervisor.events_ = std::move(event_receiver);
  supervisor.inbound_ = std::move(inbound_receiver);
  supervisor.dispositions_ = std::move(disposition_sender);
  supervisor.control_ = std::move(control_sender);
  // The inputs above took a copy of this pointer, so the task and the handle share one snapshot
  // and the original can be moved now.
  supervisor.snapshot_ = std::move(handles.snapshot);
  return supervisor;
}

// A plain function, not a coroutine: control_ is copied during the call itself, so the returned
// awaitable does not point back to this object. The two methods after it work the same way.
asio::awaitable<void> MqttSupervisor::request_rebuild_for_generation(std::uint64_t generation,
                                                                     std::uint64_t worker_generation,
                                                                     std::string reason) const {
  return send_rebuild(control_, generation, worker_generation, std::move(reason));
}

asio::awaitable<bool> MqttSupervisor::mark_generation_ready(std::uint64_t generation,
                                                            std::uint64_t worker_generation) const {
  return send_mark_ready(control_, generation, worker_generation);
}

asio::awaitable<void> MqttSupervisor::dispose_inbound(std::uint64_t id,
                                                      MqttInboundDisposition disposition) const {
  return send_disposition(dispositions_, id, std::move(disposition));
}

// Answers from one copy of the snapshot, so the generations and the phase belong to the same
// transition. An empty generation compares unequal to any number, which gives false before the
// first connection.
bool MqttSupervisor::is_generation_current(std::uint64_t generation, std::uint64_t worker_generation) const {
  if (!snapshot_) return false;
  const MqttSnapshot now = snapshot_->read();
  return now.worker_generation == worker_generation && now.connection_attempt == generation &&
         (now.phase == "Restoring" || now.phase == "TransportConnected");
}

core::sync::Receiver<MqttSupervisorEvent> MqttSupervisor::take_events() {
  return std::move(events_);
}

core::sync::Receiver<MqttInbound> MqttSupervisor::take_inbound() {
  return std::move(inbound_);
}

// Takes the handle by value, so the coroutine frame keeps both join handles alive until the tasks
// have ended.
asio::awaitable<void> MqttSupervisor::shutdown(MqttSupervisor supervisor) {
  // A signal already sent (or a full slot) is as good as this one.
  if (supervisor.shutdown_sender_) {
    (void)supervisor.shutdown_sender_->try_send(std::monostate{});
    // Dropping the sender closes the channel, which the supervisor also takes as a request to
    // stop.
    supervisor.shutdown_sender_.reset();
  }
  if (supervisor.watchdog_stop_sender_) {
    (void)supervisor.watchdog_stop_sender_->try_send(std::monostate{});
    supervisor.watchdog_stop_sender_.reset();
  }
  // Both signals are out before the first join, so the watchdog can wind down while the supervisor
  // is still stopping its worker.
  if (supervisor.supervisor_task_) co_await supervisor.supervisor_task_->join();
  if (supervisor.watchdog_task_) co_await supervisor.watchdog_task_->join();
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
