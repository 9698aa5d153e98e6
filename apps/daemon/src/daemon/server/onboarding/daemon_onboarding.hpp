#pragma once

// DaemonOnboarding: the server's OnboardingService. It shares the server's
// DeferredBackend, so a successful claim onboards every holder of the
// server's backend at once, without a restart.
//
// claim: runs the invite claim (the same steps and files as `keshd init`;
// its failure text is passed on as it is), then reads the active team's
// backend.toml back ("read new backend.toml: {}"), builds the cloud client
// from it ("build backend: {}") and installs it; nothing is installed when
// a step fails, and files the claim wrote stay. A later claim replaces the
// client, while identity keeps the ids of the first installed client.
// identity: none while unclaimed, else those ids (empty text when unset).
// is_claimed: whether a client is installed.

#include <functional>
#include <memory>

#include "backend/deferred/deferred_backend.hpp"
#include "core/layout.hpp"
#include "http/setup/onboarding_service.hpp"

namespace keshd::daemon::server::onboarding {

// The invite claim of `keshd init`: claims the invite with the cloud and
// writes the claimed team's backend.toml, support.toml and daemon.toml.
// Fails with the text of its outermost error.
using ClaimInvite =
    std::function<boost::asio::awaitable<std::expected<http::setup::ClaimedIdentity, std::string>>(
        std::string invite_url)>;

// Until the daemon carries the invite claim itself: every claim fails with
// "invite claim is not available yet" and nothing is written.
ClaimInvite invite_claim_not_available();

// The claim of `keshd init` below `layout`'s home; a failure is the text of
// its outermost message only.
ClaimInvite invite_claim(Layout layout);

class DaemonOnboarding final : public http::setup::OnboardingService {
 public:
  DaemonOnboarding(std::shared_ptr<backend::deferred::DeferredBackend> backend, Layout layout,
                   ClaimInvite claim_invite);

  boost::asio::awaitable<std::expected<http::setup::ClaimedIdentity, std::string>> claim(
      std::string invite_url) override;
  std::optional<http::setup::OnboardedIdentity> identity() const override;
  bool is_claimed() const override;

 private:
  std::shared_ptr<backend::deferred::DeferredBackend> backend_;
  Layout layout_;
  ClaimInvite claim_invite_;
};

}  // namespace keshd::daemon::server::onboarding
