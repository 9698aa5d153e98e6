#pragma once

// The clocks of the MQTT link, behind one interface so that tests can drive
// time. Liveness ages and the wake-gap check read wall-clock milliseconds;
// deadlines, back-offs and time limits use the monotonic clock; the link
// status records UTC times.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "mqtt/supervisor/snapshot.hpp"

namespace keshd::mqtt::supervisor {

using Monotonic = std::chrono::steady_clock;

class LinkClock {
 public:
  virtual ~LinkClock() = default;

  virtual Monotonic::time_point monotonic_now() const = 0;
  // Whole milliseconds since the Unix epoch; 0 before the epoch.
  virtual std::uint64_t wall_ms() const = 0;
  virtual TimePoint utc_now() const = 0;

  // True once `deadline` has come; false when the waiting coroutine was
  // cancelled first.
  virtual boost::asio::awaitable<bool> sleep_until(Monotonic::time_point deadline) = 0;

  boost::asio::awaitable<bool> sleep_for(Monotonic::duration limit) {
    return sleep_until(monotonic_now() + limit);
  }
};

// The system's clocks and Asio timers.
std::shared_ptr<LinkClock> system_link_clock();

}  // namespace keshd::mqtt::supervisor
