#include "core/log_limiter.hpp"

#include <optional>
#include <string>

namespace keshd {

std::optional<std::uint64_t> LogLimiter::admit(std::string_view message, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  auto found = seen_.find(message);
  if (found == seen_.end()) {
    seen_.emplace(std::string(message), Seen{now, 0});
    return 0;
  }
  Seen& seen = found->second;
  if (now - seen.last < interval_) {
    ++seen.held;
    return std::nullopt;
  }
  const std::uint64_t held = seen.held;
  seen = Seen{now, 0};
  return held;
}

bool LogLimiter::warn(std::string_view target, std::string_view message,
                      std::initializer_list<log::Field> fields, Clock::time_point now) {
  const std::optional<std::uint64_t> held = admit(message, now);
  if (!held) return false;
  if (*held == 0) {
    log::warn(target, message, fields);
  } else {
    // A logged line is its message followed by " key=value" per field, so
    // the formatted line with one more field is the same line as with all
    // the fields given at once.
    log::warn(target, log::format_line(message, fields), {{"suppressed", std::to_string(*held)}});
  }
  return true;
}

}  // namespace keshd
