/*
 * Computes restart and refresh decisions from the failure count and the caller's `now`.
 */
#include "mqtt/supervisor/restart.hpp"

#include <algorithm>
#include <limits>

namespace keshd::mqtt::supervisor {

void schedule_restart(Monotonic::time_point& restart_at, std::uint32_t& restart_failures,
                      Monotonic::time_point now) {
  // Stops at the maximum; wrapping to 0 would drop the delay back to 5 seconds.
  if (restart_failures < std::numeric_limits<std::uint32_t>::max()) ++restart_failures;
  restart_at = std::max(restart_at, now + retry_delay(restart_failures));
}

bool bootstrap_refresh_due(std::uint32_t restart_failures, std::optional<Monotonic::time_point> last_refresh,
                           Monotonic::time_point now) {
  if (restart_failures < 2) return false;
  // With no refresh yet, the second failure is enough.
  if (!last_refresh) return true;
  return now - *last_refresh >= kBootstrapRefreshSpacing;
}

}  // namespace keshd::mqtt::supervisor
