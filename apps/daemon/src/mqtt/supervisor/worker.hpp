#pragma once

// One worker generation of the daemon's link to the team broker: it owns the
// durable store, the MQTT client and everything in between for its whole
// life, and ends (with a reason) whenever a fresh worker would do better.
// The supervisor starts workers through worker_spawner.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/supervisor/clock.hpp"
#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::mqtt::durable_queue {
class DurableMqttStore;
struct Error;
}  // namespace keshd::mqtt::durable_queue

namespace keshd::mqtt::client {
struct MqttClient;
}  // namespace keshd::mqtt::client

namespace keshd::mqtt::supervisor {

// What a worker takes from its surroundings. The daemon uses the active
// team's store, the configured broker, the system clocks and the team's
// support file; tests swap in their own.
struct WorkerEnvironment {
  // The durable store. A failure ends the worker: "durable_store:open_failed",
  // or, when the store was only short of resources, a reason that lets the
  // supervisor start a new worker after its back-off.
  std::function<std::expected<durable_queue::DurableMqttStore, durable_queue::Error>()> open_store;
  // A fresh client for the generation's configuration and credential.
  std::function<std::expected<client::MqttClient, std::string>(
      const config::DaemonConfig& config, std::string_view username, std::string_view password,
      const boost::asio::any_io_executor& executor)>
      make_client;
  std::shared_ptr<LinkClock> clock;
  // Whether the active team's support file names an owner (liveness pings
  // are then answered as suppressed).
  std::function<bool()> support_owner;
  // The broker host's IPv4 address from the DNS-over-HTTPS resolver.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string host)> resolve_a;
};

// The daemon's environment: the store in `mqtt_dir`, MqttClient::create, the
// system clocks and `support_owner`.
WorkerEnvironment daemon_worker_environment(std::filesystem::path mqtt_dir,
                                            std::function<bool()> support_owner);

WorkerSpawner worker_spawner(WorkerEnvironment environment);

// Logs the optional-subscription warning the first time `topic` is passed
// in the life of the process.
void warn_optional_subscribe_rejected(std::string_view topic);

// When the worker should end to renew its credential: with no known expiry
// 3,000 seconds from now; else 300 seconds before the expiry, or never when
// that is already past.
std::optional<Monotonic::time_point> proactive_reconnect_deadline(
    std::optional<std::int64_t> expiry_epoch_secs, std::int64_t now_epoch_secs, Monotonic::time_point now);

// The delay before a publication the daemon server asked to retry is handed
// on again: 1, 2, 4, 8, 16 seconds for the first five attempts, then 30.
std::chrono::seconds inbound_retry_delay(std::uint32_t attempt);

}  // namespace keshd::mqtt::supervisor
