#pragma once

// The invite claim, shared by `keshd init` and the daemon's setup page:
// parse the link, find the cloud API, POST the claim, let the claimed team
// adopt the unclaimed directory, then write the team's backend.toml (0600,
// by rename), its support.toml and, last, daemon.toml, so a daemon waiting
// for `active_team` finds backend.toml already there.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "onboarding/invite_url.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::onboarding {

// An outermost message over its causes (outermost first below it).
struct ClaimError {
  std::string message;
  std::vector<std::string> causes;

  // The message and its causes, joined by ": ".
  std::string chain() const;

  bool operator==(const ClaimError&) const = default;
};

// The cloud's answer to a claim; other members are ignored.
struct ClaimResponse {
  std::string actor_id;
  std::string team_id;
  std::string actor_type;
  std::string display_name;
  std::optional<std::string> refresh_token;  // a secret; null or missing is absent

  static constexpr auto describe() {
    namespace r = quorval::records;
    using R = ClaimResponse;
    return r::record("ClaimResponse", r::field("actorId", &R::actor_id), r::field("teamId", &R::team_id),
                     r::field("actorType", &R::actor_type), r::field("displayName", &R::display_name),
                     r::field("refreshToken", &R::refresh_token));
  }
};

struct InitOutcome {
  std::string actor_id;
  std::string team_id;
  std::string display_name;
  std::filesystem::path backend_toml;

  bool operator==(const InitOutcome&) const = default;
};

// QUORVAL_CLOUD_API_URL, else the link's cloud_api_url, else the build's
// .env; each trimmed, the first non-empty one wins.
std::expected<std::string, ClaimError> resolve_cloud_api_url(const std::optional<std::string>& link_url);

// One POST of {"token": ...} to <base without trailing "/">/v1/invites/claim.
boost::asio::awaitable<std::expected<ClaimResponse, ClaimError>> bootstrap_claim_invite(std::string base_url,
                                                                                       std::string token);

// A member invite refused by the cloud becomes a message that says what to
// do instead; any other error is returned as it is.
ClaimError actionable_invite_claim_error(ClaimError error);

// `loaded` (or a fresh configuration) with the claim's actor, team, app
// scheme and broker; a name someone set is kept.
config::DaemonConfig daemon_config_for_invite(std::optional<config::DaemonConfig> loaded,
                                              const std::string& display_name, const std::string& team_id,
                                              const std::string& actor_id, const invite_url::ParsedInvite& invite);

}  // namespace keshd::onboarding

namespace keshd::onboarding::init {

// The whole claim. Nothing is written before the cloud accepts it; files
// written before a later failure stay.
boost::asio::awaitable<std::expected<InitOutcome, ClaimError>> run(Layout layout, std::string link);

}  // namespace keshd::onboarding::init
