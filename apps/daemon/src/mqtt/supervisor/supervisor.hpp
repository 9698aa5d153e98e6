#pragma once

// MqttSupervisor owns the daemon's link to the team broker without speaking
// MQTT itself: it runs one worker generation at a time and replaces a worker
// that ends, stalls, loses its storage or is asked to recover, with a
// back-off of 5, 10, 20, then 30 seconds between failed attempts. It is the
// one way in for the publisher's commands and the daemon server's verdicts
// (both buffered while no worker runs, at most 2048 each), for readiness and
// rebuild requests of the daemon server, for recovery requests and for the
// watchdog's rebuilds; and it keeps the link status current.
//
// Two numbers name a generation: the worker generation (one per worker,
// from 0) and the connection generation (one per accepted broker
// connection, continuing across workers). A request or event that names
// another pair than the live one is stale and is dropped with a warning.
//
// A worker that ends with a reason beginning "durable_store:" fences the
// link: no worker runs and nothing is rebuilt automatically until a
// user-requested recovery is accepted.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/daemon_config.hpp"
#include "core/sync/channel.hpp"
#include "mqtt/publisher/command.hpp"
#include "mqtt/supervisor/clock.hpp"
#include "mqtt/supervisor/control.hpp"
#include "mqtt/supervisor/recovery.hpp"
#include "mqtt/supervisor/snapshot.hpp"
#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::backend {
class Backend;
}  // namespace keshd::backend

namespace keshd::mqtt::supervisor {

inline constexpr std::size_t kQueuedCommandLimit = 2048;
inline constexpr std::size_t kQueuedDispositionLimit = 2048;
inline constexpr std::chrono::seconds kSupervisorSleep{1};
inline constexpr std::chrono::seconds kCredentialTimeLimit{10};
inline constexpr std::chrono::seconds kBootstrapTimeLimit{10};
inline constexpr std::chrono::seconds kWorkerStopGrace{5};
inline constexpr std::uint64_t kWakeGapMs = 120'000;

// Re-fetches the broker address from the cloud into `config` in place and
// persists a changed address to the file at the path. Its only wait is for
// the cloud's answer; it reports its own failures.
using BootstrapRefresh = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<backend::Backend>, config::DaemonConfig&, std::filesystem::path)>;

// What the daemon server made for the link before starting it.
struct SupervisorHandles {
  core::sync::Receiver<publisher::MqttCommand> commands;
  MqttRecoveryReceiver recovery;
  std::shared_ptr<std::atomic<bool>> connected;
  std::shared_ptr<SharedSnapshot> snapshot;
  std::filesystem::path config_path;  // daemon.toml
};

// The parts the supervisor is built from.
struct SupervisorParts {
  WorkerSpawner spawn_worker;
  // None: the broker address is never re-fetched.
  BootstrapRefresh bootstrap_refresh;
  std::shared_ptr<LinkClock> clock = system_link_clock();
};

class MqttSupervisor {
 public:
  // Starts the supervisor and watchdog tasks on `executor`. The first worker
  // starts with `password`; later ones get a fresh broker credential from
  // the backend.
  static MqttSupervisor spawn(const boost::asio::any_io_executor& executor, config::DaemonConfig config,
                              std::string username, std::string password,
                              std::shared_ptr<backend::Backend> backend, SupervisorHandles handles,
                              SupervisorParts parts);

  MqttSupervisor(MqttSupervisor&&) noexcept;
  MqttSupervisor& operator=(MqttSupervisor&&) noexcept;
  ~MqttSupervisor();

  // Asks for a rebuild of the named generation (waiting for channel space).
  boost::asio::awaitable<void> request_rebuild_for_generation(std::uint64_t generation,
                                                              std::uint64_t worker_generation,
                                                              std::string reason) const;
  // True once the current worker accepted the generation as ready.
  boost::asio::awaitable<bool> mark_generation_ready(std::uint64_t generation,
                                                     std::uint64_t worker_generation) const;
  // Hands the daemon server's verdict on an inbound item to the worker.
  boost::asio::awaitable<void> dispose_inbound(std::uint64_t id, MqttInboundDisposition disposition) const;
  // True only while the named generation is the one being restored.
  bool is_generation_current(std::uint64_t generation, std::uint64_t worker_generation) const;

  // The receiving ends the daemon server reads; each can be taken once.
  core::sync::Receiver<MqttSupervisorEvent> take_events();
  core::sync::Receiver<MqttInbound> take_inbound();

  const std::shared_ptr<SharedSnapshot>& snapshot() const { return snapshot_; }

  // Stops the supervisor (which stops its worker), then the watchdog, and
  // waits for both to end. No time limit.
  static boost::asio::awaitable<void> shutdown(MqttSupervisor supervisor);

 private:
  MqttSupervisor() = default;

  std::optional<core::sync::Sender<std::monostate>> shutdown_sender_;
  std::optional<core::sync::Sender<std::monostate>> watchdog_stop_sender_;
  core::sync::Receiver<MqttSupervisorEvent> events_;
  core::sync::Receiver<MqttInbound> inbound_;
  core::sync::Sender<InboundDisposition> dispositions_;
  core::sync::Sender<MqttControl> control_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  std::optional<JoinHandle> supervisor_task_;
  std::optional<JoinHandle> watchdog_task_;
};

}  // namespace keshd::mqtt::supervisor
