/*
 * Turns one stored MQTT publication into exactly one verdict and hands that verdict to the
 * supervisor under the item's id. execute_mqtt awaits decide_inbound, measures it with the clock
 * it was given, lets log_inbound_duration judge the time, and only then sends. No state is kept
 * between items; the routes and the link are borrowed, so both must outlive the coroutine.
 */
#include "daemon/server/mqtt_inbound/execute_mqtt.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "mqtt/subscriber/incoming.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::mqtt_inbound {
namespace {

namespace asio = boost::asio;
using mqtt::supervisor::disposition::DeadLetter;

constexpr std::string_view kLogTarget = "keshd::daemon::server::mqtt_inbound";

}  // namespace

asio::awaitable<InboundOutcome> decide_inbound(const mqtt::supervisor::MqttInbound& inbound,
                                               const InboundRoutes& routes) {
  // The payload is copied into the frame because `inbound` is only borrowed as const.
  quorval::transport::IncomingFrame frame{
      .topic = inbound.topic,
      .payload = std::vector<std::uint8_t>(inbound.payload.begin(), inbound.payload.end()),
      .retained = inbound.retained,
  };
  mqtt::subscriber::Classified classified = mqtt::subscriber::parse_frame(frame);
  if (!classified) co_return DeadLetter{std::string(kMalformedFrameReason)};
  // Validation has to come before handle_incoming, which is given the classified message by move.
  if (std::optional<std::string> refusal = routes.validate_inbound_message(*classified))
    co_return DeadLetter{std::move(*refusal)};
  asio::awaitable<InboundOutcome> routed = routes.handle_incoming(std::move(*classified));
  co_return co_await std::move(routed);
}

// Both limits are inclusive and tested on the unrounded time: 4,999 ms logs nothing, exactly 5 s
// warns, exactly 10 s is an error. The logged figure is cut to whole milliseconds, so 9,999.6 ms
// warns with "9999".
void log_inbound_duration(std::uint64_t id, std::chrono::steady_clock::duration elapsed) {
  if (elapsed < kSlowWarning) return;
  const auto whole_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  const std::string duration_ms = std::to_string(whole_ms.count());
  if (elapsed >= kSlowError) {
    log::error(kLogTarget, "MQTT business command exceeded 10s",
               {{"command_id", std::to_string(id)}, {"source", "mqtt"}, {"duration_ms", duration_ms}});
  } else {
    log::warn(kLogTarget, "MQTT business command exceeded 5s",
              {{"command_id", std::to_string(id)}, {"source", "mqtt"}, {"duration_ms", duration_ms}});
  }
}

// `inbound` is taken by value so that it lives in this coroutine's frame while decide_inbound,
// which holds only a reference, is suspended.
asio::awaitable<void> execute_mqtt(mqtt::supervisor::MqttInbound inbound, const InboundRoutes& routes,
                                   const MqttLink& link, MonotonicNow now) {
  const auto started = now();
  asio::awaitable<InboundOutcome> deciding = decide_inbound(inbound, routes);
  InboundOutcome outcome = co_await std::move(deciding);
  // Measured before the send, so time spent waiting for the supervisor to take the verdict does
  // not count as slow handling.
  log_inbound_duration(inbound.id, now() - started);
  asio::awaitable<void> sending = link.dispose_inbound(inbound.id, std::move(outcome));
  co_await std::move(sending);
}

}  // namespace keshd::daemon::server::mqtt_inbound

#pragma GCC diagnostic pop
