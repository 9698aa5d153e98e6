#include "daemon/server/startup/link_wait.hpp"

#include "core/log.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::startup {
namespace {

constexpr std::string_view kTarget = "keshd::daemon::server";

}  // namespace

boost::asio::awaitable<std::optional<std::string>> await_link_prerequisites(
    const LinkPrerequisites& needs, main_loop::ShutdownWatch& shutdown) {
  bool just_invalidated = false;
  for (;;) {
    // Team.
    while (!needs.has_team()) {
      needs.adopt_team_from_disk();
      if (needs.has_team()) break;
      const bool stop = co_await shutdown.wait_for(needs.team_recheck);
      if (stop) {
        log::info(kTarget, "shutdown signal received while awaiting team_id");
        co_return std::nullopt;
      }
    }

    // Broker address.
    if (!needs.has_broker()) co_await needs.refetch_bootstrap();
    if (!needs.has_broker()) {
      const bool stop = co_await shutdown.wait_for(needs.broker_recheck);
      if (stop) {
        log::info(kTarget, "shutdown signal received while awaiting MQTT broker");
        co_return std::nullopt;
      }
      continue;
    }

    // Token.
    std::optional<std::string> token;
    while (!token) {
      auto fetched = co_await needs.auth_token();
      if (fetched) {
        token = std::move(*fetched);
        break;
      }
      log::warn(kTarget, "token fetch failed: " + fetched.error() + ", retrying in 30s");
      const bool stop = co_await shutdown.wait_for(needs.token_retry);
      if (stop) {
        log::info(kTarget, "shutdown signal received while retrying token fetch");
        co_return std::nullopt;
      }
    }
    const auto expiry = needs.cached_credential_expiry_epoch();
    if (!expiry || *expiry - needs.now_epoch() - kProactiveRefreshWindowSecs > 0) co_return token;

    log::info(kTarget,
              "cached JWT within proactive refresh window, forcing token refresh before MQTT connect");
    needs.invalidate_cached_credential();
    if (just_invalidated) {
      // The cloud handed out a token that is already due again: pause
      // instead of asking for another at once.
      const bool stop = co_await shutdown.wait_for(needs.token_retry);
      if (stop) {
        log::info(kTarget, "shutdown signal received while retrying token fetch");
        co_return std::nullopt;
      }
    }
    just_invalidated = true;
  }
}

}  // namespace keshd::daemon::server::startup

#pragma GCC diagnostic pop
