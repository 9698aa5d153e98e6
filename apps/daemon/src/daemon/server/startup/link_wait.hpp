#pragma once

// The start-up's waits for what the MQTT link needs, each a race with the
// shutdown signal:
//   team:   until the configuration names one; each pass first tries to
//           adopt the team of daemon.toml on disk, then waits 5 s;
//   broker: while the broker address is blank, the cloud bootstrap is asked
//           again; still blank, wait 30 s and check the team again;
//   token:  the cloud token, retried every 30 s. A token whose cached
//           credential expires within 300 s is dropped, the credential
//           invalidated and the waits start over from the team. When the
//           token fetched right after such an invalidation is again inside
//           that window, the next pass waits 30 s first rather than spin.
// The result is the token, or none when the shutdown signal came.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "daemon/server/main_loop/shutdown_watch.hpp"

namespace keshd::daemon::server::startup {

inline constexpr std::chrono::seconds kTeamRecheck{5};
inline constexpr std::chrono::seconds kBrokerRecheck{30};
inline constexpr std::chrono::seconds kTokenRetry{30};
inline constexpr std::int64_t kProactiveRefreshWindowSecs = 300;

struct LinkPrerequisites {
  // Whether the configuration names a team (not blank).
  std::function<bool()> has_team;
  // Adopts the team that daemon.toml on disk names, with its backend.toml.
  std::function<void()> adopt_team_from_disk;
  // Whether the configuration's broker address is set (not blank).
  std::function<bool()> has_broker;
  // Asks the cloud bootstrap for the broker address; logs its failures.
  std::function<boost::asio::awaitable<void>()> refetch_bootstrap;
  std::function<boost::asio::awaitable<std::expected<std::string, std::string>>()> auth_token;
  std::function<std::optional<std::int64_t>()> cached_credential_expiry_epoch;
  std::function<void()> invalidate_cached_credential;
  std::function<std::int64_t()> now_epoch;
  std::chrono::steady_clock::duration team_recheck = kTeamRecheck;
  std::chrono::steady_clock::duration broker_recheck = kBrokerRecheck;
  std::chrono::steady_clock::duration token_retry = kTokenRetry;
};

boost::asio::awaitable<std::optional<std::string>> await_link_prerequisites(
    const LinkPrerequisites& needs, main_loop::ShutdownWatch& shutdown);

}  // namespace keshd::daemon::server::startup
