#pragma once

// The main loop's arm for the MQTT supervisor's events about its connection
// generations. Every event is logged; only SubscriptionsRestored does more:
// it restores the daemon's state for the reconnected generation ("auto-
// reconnect", at most 15 s), has the supervisor confirm the generation ready
// and then restores the sessions' live subscriptions. A failed, timed-out
// or unconfirmed restore asks the supervisor to rebuild the generation and
// the loop goes on. Stopped tells the loop to stop (without a log here), as
// a closed event queue does.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "daemon/server/mqtt_inbound/link.hpp"
#include "mqtt/supervisor/control.hpp"

namespace keshd::daemon::server::mqtt_inbound {

inline constexpr std::chrono::milliseconds kRestoreTimeLimit{15'000};
inline constexpr std::string_view kReconnectContext = "auto-reconnect";
inline constexpr std::string_view kRestoreTimedOut = "MQTT state restore timed out";
inline constexpr std::string_view kRestoreUnconfirmed = "MQTT subscription/state restore failed";

enum class LoopNext { Continue, Stop };

// `restore_limit` is the time the reconnect restore may take.
boost::asio::awaitable<LoopNext> handle_generation_event(
    mqtt::supervisor::MqttSupervisorEvent event, const GenerationRestore& restore, const MqttLink& link,
    std::chrono::milliseconds restore_limit = kRestoreTimeLimit);

}  // namespace keshd::daemon::server::mqtt_inbound
