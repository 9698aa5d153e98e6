#pragma once

// The cloud client's access token cache and refresh back-off, and the clock
// they read. The tokens are credentials: nothing here prints them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace keshd::backend::cloud_api {

// Time as the token cache (Unix seconds) and the back-offs (a monotonic
// clock that never jumps with the wall clock) read it. Tests move a clock
// of their own by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
  virtual std::int64_t epoch_secs_now() const = 0;
};

// std::chrono::steady_clock and the system clock.
std::shared_ptr<const Clock> system_clock();

// A failed refresh and the end of its back-off.
struct RefreshFailure {
  std::chrono::steady_clock::time_point blocked_until;
  std::string message;  // the failure's display text
};

struct TokenState {
  std::optional<std::string> cached_token;
  std::optional<std::int64_t> expires_at;  // Unix seconds, as the token came
  std::string refresh_token;               // the one to send next
  std::optional<RefreshFailure> refresh_failure;
};

// A cached token is served only while it has an expiry more than 60 s
// after `now_epoch_secs`.
inline constexpr std::int64_t kExpiryMarginSecs = 60;
std::optional<std::string> usable_token(const TokenState& state, std::int64_t now_epoch_secs);

}  // namespace keshd::backend::cloud_api
