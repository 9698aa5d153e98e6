#pragma once

// The two hooks every report passes: one takes personal data out of events
// and breadcrumbs, the other limits how many events leave (each kind once a
// day, at most 20 an hour).

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "telemetry/event.hpp"

namespace keshd::telemetry {

using MonotonicClock = std::chrono::steady_clock;

// The user's home directory as text (invalid UTF-8 replaced), when it is
// at least two characters long; a home of "/" or none masks nothing.
std::optional<std::string> home_text();
std::optional<std::string> home_text_from(const std::optional<std::string>& home);

// Decides which events are let through. Thread-safe.
class Limiter {
 public:
  static constexpr auto kRepeatWindow = std::chrono::hours(24);
  static constexpr auto kVolumeWindow = std::chrono::hours(1);
  static constexpr unsigned kVolumeLimit = 20;

  // True, recording the event, unless the key was let through within the
  // last day or the current hour's window is full.
  bool admit(const std::string& key, MonotonicClock::time_point now);

 private:
  std::mutex mutex_;
  std::map<std::string, MonotonicClock::time_point> seen_;
  std::optional<MonotonicClock::time_point> window_start_;
  unsigned count_ = 0;
};

// What makes two events the same kind: the logger name, "|", and the first
// 160 characters of the message with every word that holds a digit written
// as "#".
std::string event_key(const Event& event);

// Removes the user and server name, masks the home and secrets in every
// text the event carries (messages, logger, exception types and values,
// stack frames, tag values, breadcrumbs), then asks the limiter; nothing
// when the event is dropped.
std::optional<Event> before_send(Event event, const std::optional<std::string>& home, Limiter& limiter,
                                 MonotonicClock::time_point now = MonotonicClock::now());

// Masks the home and secrets in the breadcrumb's message and category; keeps
// them all.
Breadcrumb before_breadcrumb(Breadcrumb breadcrumb, const std::optional<std::string>& home);

}  // namespace keshd::telemetry
