#pragma once

// When the supervisor may start the next worker generation, and when it
// fetches the broker address again before doing so.

#include <chrono>
#include <cstdint>
#include <optional>

#include "mqtt/supervisor/clock.hpp"

namespace keshd::mqtt::supervisor {

inline constexpr std::chrono::seconds kBootstrapRefreshSpacing{300};

// Counts one more consecutive failure and moves `restart_at` to now plus 5,
// 10, 20, then 30 seconds; it never moves earlier.
void schedule_restart(Monotonic::time_point& restart_at, std::uint32_t& restart_failures,
                      Monotonic::time_point now);

// From the second consecutive failure on, at most once per 300 seconds.
bool bootstrap_refresh_due(std::uint32_t restart_failures, std::optional<Monotonic::time_point> last_refresh,
                           Monotonic::time_point now);

}  // namespace keshd::mqtt::supervisor
