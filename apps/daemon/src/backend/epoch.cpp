/*
 * Turns system-clock times into whole Unix seconds, with times before 1970 clamped to zero.
 */
#include "backend/epoch.hpp"

namespace keshd::backend {

std::int64_t epoch_secs_at(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return 0;
  // The cast truncates: 1.9 seconds becomes 1.
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::int64_t epoch_secs_now() {
  return epoch_secs_at(std::chrono::system_clock::now());
}

}  // namespace keshd::backend
