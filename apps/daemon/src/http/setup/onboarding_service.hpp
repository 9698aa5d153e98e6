#pragma once

// OnboardingService: what the HTTP API's setup routes ask of the daemon. An
// unclaimed daemon serves a setup page where a person pastes an invite link;
// the routes call claim with it, and read is_claimed and identity to show
// the state. Implemented by the daemon server (DaemonOnboarding).

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>

namespace keshd::http::setup {

// What a successful invite claim gives: the cloud's answer.
struct ClaimedIdentity {
  std::string actor_id;
  std::string team_id;
  std::string display_name;

  bool operator==(const ClaimedIdentity&) const = default;
};

// The ids of the installed cloud client.
struct OnboardedIdentity {
  std::string actor_id;
  std::string team_id;

  bool operator==(const OnboardedIdentity&) const = default;
};

class OnboardingService {
 public:
  virtual ~OnboardingService() = default;

  // Claims the invite; on failure one text for the error answer.
  virtual boost::asio::awaitable<std::expected<ClaimedIdentity, std::string>> claim(
      std::string invite_url) = 0;
  // None while unclaimed.
  virtual std::optional<OnboardedIdentity> identity() const = 0;
  virtual bool is_claimed() const = 0;
};

}  // namespace keshd::http::setup
