#pragma once

// What crosses the boundary between the MQTT supervisor and one worker
// generation: the worker's inputs, the channels between them, the heartbeat
// the watchdog reads, and the factory the supervisor starts workers with.
//
// Contract of a worker started through a WorkerSpawner:
//   - it reports on `events` (TransportConnected, SubscriptionsRestored,
//     GenerationReady, TransportLost), and its last message is always Exited
//     with its worker generation and the reason it ended;
//   - a reason that begins with "durable_store:" means the durable store
//     failed; the supervisor treats it apart;
//   - it ends when its stop one-shot fires or its sender is dropped;
//   - it answers every MarkReady it takes, true only when it accepted it;
//   - it sets the shared connected flag true only while its connection
//     generation is marked ready, and false when it ends.
// The handle's channels are made by make_worker_channels; the worker owns
// the receiving ends, the supervisor the sending ends.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "config/daemon_config.hpp"
#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"
#include "mqtt/publisher/command.hpp"
#include "quorval/mqtt/packets.hpp"

namespace keshd::backend {
class Backend;
}  // namespace keshd::backend

namespace keshd::mqtt::supervisor {

// Channel bounds between the supervisor, its workers and the daemon server.
inline constexpr std::size_t kWorkerCommandCapacity = 2048;
inline constexpr std::size_t kWorkerDispositionCapacity = 2048;
inline constexpr std::size_t kWorkerControlCapacity = 32;
inline constexpr std::size_t kWorkerEventCapacity = 128;
inline constexpr std::size_t kInboundCapacity = 2048;

// The worker's signs of life, read by the watchdog. Both values are
// wall-clock milliseconds since the Unix epoch.
struct MqttHeartbeat {
  explicit MqttHeartbeat(std::uint64_t last_beat) : last_beat_ms(last_beat) {}

  // Refreshed at every turn of the worker's loop and every tick of its timer.
  std::atomic<std::uint64_t> last_beat_ms;
  // Since when the worker waits on the client's event poll; 0 when it does
  // not wait.
  std::atomic<std::uint64_t> poll_pending_since_ms{0};

  // The real-time clock in whole milliseconds since the epoch; 0 when the
  // clock reads earlier than the epoch.
  static std::uint64_t now_ms();
};

// Reports of a worker to the supervisor.
namespace worker_event {
struct TransportConnected {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  bool operator==(const TransportConnected&) const = default;
};
struct SubscriptionsRestored {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  bool operator==(const SubscriptionsRestored&) const = default;
};
struct GenerationReady {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  bool operator==(const GenerationReady&) const = default;
};
struct TransportLost {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  std::string reason;
  bool operator==(const TransportLost&) const = default;
};
struct Exited {
  std::uint64_t worker_generation = 0;
  std::string reason;
  bool operator==(const Exited&) const = default;
};
}  // namespace worker_event

using WorkerEvent =
    std::variant<worker_event::TransportConnected, worker_event::SubscriptionsRestored,
                 worker_event::GenerationReady, worker_event::TransportLost, worker_event::Exited>;

// Messages of the supervisor to a worker.
namespace worker_control {
// The daemon server restored its state for this connection generation; the
// worker answers true when it accepts it.
struct MarkReady {
  std::uint64_t generation = 0;
  std::uint64_t worker_generation = 0;
  core::sync::OneshotSender<bool> reply;
};
}  // namespace worker_control

using WorkerControl = std::variant<worker_control::MarkReady>;

// A subscription the daemon wants in every connection generation.
struct TrackedSubscription {
  bool optional = false;  // a broker refusal is tolerated
  quorval::mqtt::QoS qos = quorval::mqtt::QoS::AtMostOnce;
  bool operator==(const TrackedSubscription&) const = default;
};

// Topic filter -> subscription, in ascending topic order.
using TrackedSubscriptions = std::map<std::string, TrackedSubscription>;

// One received publication handed to the daemon server, named by its id in
// the durable inbox.
struct MqttInbound {
  std::uint64_t id = 0;
  std::string topic;
  std::string payload;  // bytes
  bool retained = false;
  bool operator==(const MqttInbound&) const = default;
};

// The daemon server's verdict on one inbound item.
namespace disposition {
struct Ack {  // handled; it leaves the inbox
  bool operator==(const Ack&) const = default;
};
struct RetryLater {  // hand it on again after a back-off
  bool operator==(const RetryLater&) const = default;
};
struct DeadLetter {  // move it to the dead letters
  std::string reason;
  bool operator==(const DeadLetter&) const = default;
};
}  // namespace disposition

using MqttInboundDisposition =
    std::variant<disposition::Ack, disposition::RetryLater, disposition::DeadLetter>;

// A verdict with the inbox id it names.
struct InboundDisposition {
  std::uint64_t id = 0;
  MqttInboundDisposition disposition;
  bool operator==(const InboundDisposition&) const = default;
};

// A spawned task (a worker, the supervisor, the watchdog): its end can be
// awaited, and it can be aborted when it does not stop by itself. A
// default-made handle names a task that has already ended.
class JoinHandle {
 public:
  struct State;

  JoinHandle() = default;

  // Runs `body` on a strand of `executor`; an exception escaping it (an
  // aborted task ends this way) counts as the end of the task.
  static JoinHandle spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

  bool finished() const;
  // Completes once the task has ended; returns early (without the task
  // having ended) only when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> join() const;
  // Cancels whatever the task waits on now, so that it can end.
  void abort() const;

 private:
  std::shared_ptr<State> state_;
};

// The supervisor's side of one worker generation.
struct WorkerHandle {
  core::sync::OneshotSender<std::monostate> stop;
  core::sync::Sender<publisher::MqttCommand> commands;
  core::sync::Sender<InboundDisposition> dispositions;
  core::sync::Sender<WorkerControl> control;
  JoinHandle task;
};

// The worker's side of the same channels.
struct WorkerInputs {
  core::sync::OneshotReceiver<std::monostate> stop;
  core::sync::Receiver<publisher::MqttCommand> commands;
  core::sync::Receiver<InboundDisposition> dispositions;
  core::sync::Receiver<WorkerControl> control;
};

struct WorkerChannels {
  WorkerHandle handle;  // its task is still to be spawned
  WorkerInputs inputs;
};

// The four per-worker channels with their bounds.
WorkerChannels make_worker_channels();

// Everything a new worker generation is started with.
struct WorkerStart {
  config::DaemonConfig config;
  std::string username;
  std::string password;  // a secret: never logged
  std::shared_ptr<backend::Backend> backend;
  // The connection generation before this worker's first connection.
  std::uint64_t start_generation = 0;
  std::uint64_t worker_generation = 0;
  TrackedSubscriptions tracked;
  core::sync::Sender<WorkerEvent> events;
  core::sync::Sender<MqttInbound> inbound;
  // True exactly while this worker's connection generation is ready.
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<MqttHeartbeat> heartbeat;
};

// Starts one worker generation on `executor` and returns at once; nothing of
// the worker runs before the caller next waits.
using WorkerSpawner =
    std::function<WorkerHandle(const boost::asio::any_io_executor& executor, WorkerStart start)>;

}  // namespace keshd::mqtt::supervisor
