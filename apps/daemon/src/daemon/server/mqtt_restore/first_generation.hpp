#pragma once

// The start-up's restore of the first MQTT generation, once the supervisor
// reports its transport connected: the full restore ("initial") within
// `limit`, then the supervisor's readiness. Accepted: info "MQTT connected,
// listening for commands" (with the link's `actor_id`) and the sessions'
// live subscriptions are restored.
// Otherwise the supervisor is asked to rebuild the generation, with the
// restore's error text as reason ("MQTT state restore timed out" on expiry,
// "initial MQTT subscription/state restore failed" when readiness was
// refused); the caller then waits for the next generation and tries again.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "daemon/server/mqtt_inbound/generation_events.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"

namespace keshd::daemon::server::mqtt_restore {

inline constexpr std::string_view kInitialRestoreFailed = "initial MQTT subscription/state restore failed";

// True once the generation is ready for business traffic.
boost::asio::awaitable<bool> restore_first_generation(
    const mqtt_inbound::GenerationRestore& restore, const mqtt_inbound::MqttLink& link,
    std::uint64_t generation, std::uint64_t worker_generation, std::string_view actor_id,
    std::chrono::milliseconds limit = mqtt_inbound::kRestoreTimeLimit);

}  // namespace keshd::daemon::server::mqtt_restore
