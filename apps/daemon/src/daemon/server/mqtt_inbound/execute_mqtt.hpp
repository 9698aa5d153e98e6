#pragma once

// One inbound MQTT item, handled inside the main loop's task:
//   1. the stored publication is classified by parse_frame; none ->
//      DeadLetter "unsupported or malformed MQTT inbound frame";
//   2. validate_inbound_message's refusal -> DeadLetter with its text;
//   3. otherwise handle_incoming's outcome, passed through unchanged;
//   4. a run of 10 s or more logs the error "MQTT business command exceeded
//      10s", one of 5 s or more the warning "MQTT business command exceeded
//      5s" (command_id, source "mqtt", duration_ms); a slow item is only
//      logged, never cut short;
//   5. the verdict goes to the supervisor as (id, disposition), waiting for
//      room in its queue.
// Items are handled one at a time, so verdicts leave in the order the items
// came.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string_view>

#include "daemon/server/mqtt_inbound/link.hpp"
#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::daemon::server::mqtt_inbound {

inline constexpr std::string_view kMalformedFrameReason = "unsupported or malformed MQTT inbound frame";
inline constexpr std::chrono::seconds kSlowWarning{5};
inline constexpr std::chrono::seconds kSlowError{10};

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The verdict of one item, without the timing and the send.
boost::asio::awaitable<InboundOutcome> decide_inbound(const mqtt::supervisor::MqttInbound& inbound,
                                                      const InboundRoutes& routes);

// Logs the slow-item mark for a run of `elapsed`, if any.
void log_inbound_duration(std::uint64_t id, std::chrono::steady_clock::duration elapsed);

boost::asio::awaitable<void> execute_mqtt(mqtt::supervisor::MqttInbound inbound, const InboundRoutes& routes,
                                          const MqttLink& link,
                                          MonotonicNow now = std::chrono::steady_clock::now);

}  // namespace keshd::daemon::server::mqtt_inbound
