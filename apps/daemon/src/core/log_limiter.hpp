#pragma once

// Warnings that can repeat fast (one per refused publication, one per failed
// retry) go out at most once per interval for each message: the first line
// at once, later ones within the interval are only counted, and the next line
// that goes out ends with suppressed=N, the number held back since the one
// before it.
//
//   LogLimiter limiter(std::chrono::seconds(10));
//   limiter.warn(kLogTarget, "durable MQTT inbox is full; ...", {{"capacity", "4096"}}, now);
//
// The caller passes the time, so that code on a test clock is limited on it.
// Safe to share between threads.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace keshd {

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogLimiter(Clock::duration interval) : interval_(interval) {}

  // True when the line went out, false when it was held back.
  bool warn(std::string_view target, std::string_view message, std::initializer_list<log::Field> fields,
            Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point last;
    std::uint64_t held = 0;
  };

  // The lines held back before this one, or none when this one is held back.
  std::optional<std::uint64_t> admit(std::string_view message, Clock::time_point now);

  Clock::duration interval_;
  std::mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_;
};

}  // namespace keshd
