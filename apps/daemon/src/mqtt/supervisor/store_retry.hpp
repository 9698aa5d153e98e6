#pragma once

// The worker's back-off for store work that failed for want of a resource
// (no free descriptor, a full disk): such a failure says nothing about the
// files, so the worker keeps what it could not write and tries again later
// instead of ending. The delay starts at 100 ms and doubles with every
// failure in a row, up to 10 s; the first success starts it again.

#include <chrono>
#include <cstdint>
#include <optional>

#include "mqtt/supervisor/clock.hpp"

namespace keshd::mqtt::supervisor {

// The delay after the `failures`-th failure in a row (1 for the first).
std::chrono::milliseconds store_retry_delay(std::uint32_t failures);

class StoreRetry {
 public:
  // One more failure: the next attempt waits for its delay from `now`.
  void failed(Monotonic::time_point now);
  // The work went through: nothing waits, and the next failure starts at the
  // first delay again.
  void cleared();

  // When the waiting work is tried again; none when nothing waits.
  std::optional<Monotonic::time_point> next_attempt() const { return next_; }
  bool due(Monotonic::time_point now) const { return next_ && *next_ <= now; }
  // The delay set by the last failure.
  std::chrono::milliseconds delay() const { return store_retry_delay(failures_); }

 private:
  std::uint32_t failures_ = 0;
  std::optional<Monotonic::time_point> next_;
};

}  // namespace keshd::mqtt::supervisor
