#pragma once

// The watchdog beside the MQTT supervisor. Once a second it reads the
// worker's heartbeat: a late heartbeat is warned about (at most once per
// five seconds), a long wait on the client's event poll is noted at debug
// level, and either one beyond the recovery bound asks the supervisor for
// one Rebuild per stall episode. An episode ends when both ages are back
// below the bound. It never touches the worker itself.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "core/sync/channel.hpp"
#include "mqtt/supervisor/clock.hpp"
#include "mqtt/supervisor/control.hpp"
#include "mqtt/supervisor/worker_types.hpp"

namespace keshd::mqtt::supervisor {

inline constexpr std::chrono::seconds kWatchdogTick{1};
inline constexpr std::uint64_t kHeartbeatDelayWarningMs = 5'000;
inline constexpr std::chrono::seconds kHeartbeatDelayWarningSpacing{5};
inline constexpr std::uint64_t kPollPendingNoticeMs = 45'000;
inline constexpr std::uint64_t kWatchdogRecoveryMs = 75'000;

inline constexpr std::string_view kPollPendingReason = "eventloop poll pending beyond watchdog bound";
inline constexpr std::string_view kHeartbeatStalledReason =
    "MQTT worker heartbeat stalled beyond watchdog bound";

struct WatchdogState {
  std::optional<Monotonic::time_point> last_delay_warning;
  // When this stall episode's rebuild request was delivered.
  std::optional<Monotonic::time_point> rebuild_requested_at;
};

struct WatchdogFinding {
  std::uint64_t age_ms = 0;
  std::string_view reason;
  bool operator==(const WatchdogFinding&) const = default;
};

// One tick: logs the warnings that are due and returns the finding that
// needs a rebuild request now; none when nothing is beyond the bound (which
// ends the episode) or this episode's request was delivered already.
std::optional<WatchdogFinding> watchdog_tick(WatchdogState& state, const MqttHeartbeat& heartbeat,
                                             std::uint64_t now_ms, Monotonic::time_point monotonic_now);

// The task body: runs until `stop` yields a value or its senders are gone.
boost::asio::awaitable<void> mqtt_watchdog(std::shared_ptr<MqttHeartbeat> heartbeat,
                                           core::sync::Sender<MqttControl> control,
                                           core::sync::Receiver<std::monostate> stop,
                                           std::shared_ptr<LinkClock> clock);

}  // namespace keshd::mqtt::supervisor
