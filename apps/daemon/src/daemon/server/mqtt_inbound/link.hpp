#pragma once

// What the main loop's MQTT arms need of the MQTT supervisor and of their
// neighbours, as plain functions so each arm can be driven by fakes:
//   - MqttLink: the supervisor's verdict queue, readiness confirmation and
//     rebuild request (link_to_supervisor wraps the real one; it waits for
//     room and logs a closed queue itself);
//   - InboundRoutes: the check and the router of one decoded message;
//   - GenerationRestore: the reconnect restore of a generation and the
//     restore of the sessions' live subscriptions.
// A router's outcome has the three values of a verdict, so it is one.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mqtt/subscriber/incoming.hpp"
#include "mqtt/supervisor/supervisor.hpp"

namespace keshd::daemon::server::mqtt_inbound {

using mqtt::subscriber::IncomingMessage;
using mqtt::supervisor::MqttInboundDisposition;
using InboundOutcome = MqttInboundDisposition;

struct MqttLink {
  // Sends (id, verdict) to the supervisor, waiting while its queue is full.
  std::function<boost::asio::awaitable<void>(std::uint64_t id, MqttInboundDisposition disposition)>
      dispose_inbound;
  // True once the supervisor accepted the generation as ready.
  std::function<boost::asio::awaitable<bool>(std::uint64_t generation, std::uint64_t worker_generation)>
      mark_generation_ready;
  // Asks the supervisor to replace the generation.
  std::function<boost::asio::awaitable<void>(std::uint64_t generation, std::uint64_t worker_generation,
                                             std::string reason)>
      request_rebuild_for_generation;
};

// The link over `supervisor`, which must outlive it.
MqttLink link_to_supervisor(const mqtt::supervisor::MqttSupervisor& supervisor);

struct InboundRoutes {
  // None when the message may be handled, else the refusal text.
  std::function<std::optional<std::string>(const IncomingMessage& message)> validate_inbound_message;
  // Routes the message; its outcome is the item's verdict.
  std::function<boost::asio::awaitable<InboundOutcome>(IncomingMessage message)> handle_incoming;
};

struct GenerationRestore {
  // Restores the daemon's subscriptions and state for a new generation;
  // `context` is "initial" or "auto-reconnect". An error carries its text.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(
      std::string_view context, std::uint64_t generation, std::uint64_t worker_generation)>
      mqtt_resubscribe_after_connack;
  std::function<boost::asio::awaitable<void>()> restore_mqtt_session_live_subscriptions;
};

}  // namespace keshd::daemon::server::mqtt_inbound
