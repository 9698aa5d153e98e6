/*
 * Supplies the process's real clock and decides whether a cached access token may still be handed
 * out.
 */
#include "backend/cloud_api/token_state.hpp"

namespace keshd::backend::cloud_api {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    return std::chrono::steady_clock::now();
  }
  std::int64_t epoch_secs_now() const override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  // Built on the first call, thread-safely, then shared by later callers.
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

std::optional<std::string> usable_token(const TokenState& state, std::int64_t now_epoch_secs) {
  if (!state.cached_token || !state.expires_at) return std::nullopt;
  // With the 60 s margin, an expiry of 1060 is refused at 1000, while 1061 is served.
  if (now_epoch_secs + kExpiryMarginSecs >= *state.expires_at) return std::nullopt;
  return state.cached_token;
}

}  // namespace keshd::backend::cloud_api
