/*
 * Turns a count of failures in a row into a doubling, capped wait and keeps the time of the next
 * attempt.
 */
#include "mqtt/supervisor/store_retry.hpp"

#include <algorithm>
#include <limits>

namespace keshd::mqtt::supervisor {

namespace {

constexpr std::chrono::milliseconds kFirstDelay{100};
constexpr std::chrono::milliseconds kLongestDelay{10'000};

}  // namespace

std::chrono::milliseconds store_retry_delay(std::uint32_t failures) {
  // 100 ms shifted left by seven is past the longest delay already.
  const std::uint32_t doublings = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 7);
  // Three failures give two doublings, so 400 ms; eight give 12,800 ms, which the cap cuts to 10
  // s.
  return std::min(kFirstDelay * (std::int64_t{1} << doublings), kLongestDelay);
}

void StoreRetry::failed(Monotonic::time_point now) {
  // Raised before delay() reads it; a wrap to 0 would bring back the shortest wait.
  if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
  next_ = now + delay();
}

void StoreRetry::cleared() {
  failures_ = 0;
  next_.reset();
}

}  // namespace keshd::mqtt::supervisor
