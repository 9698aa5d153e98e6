/*
 * Turns an invite into a live cloud client inside a running server. The claim step is an injected
 * function; once it succeeds, the provider config is loaded back from disk, a client is built from
 * it and installed in the shared deferred backend. The identity queries hold no state of their own
 * and ask that backend.
 */
#include "daemon/server/onboarding/daemon_onboarding.hpp"

#include <fmt/format.h>

#include "config/provider_config/paths.hpp"
#include "config/provider_config/provider_config.hpp"
#include "daemon/server/backend_identity.hpp"
#include "onboarding/claim.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::onboarding {

using http::setup::ClaimedIdentity;

ClaimInvite invite_claim_not_available() {
  return [](std::string) -> boost::asio::awaitable<std::expected<ClaimedIdentity, std::string>> {
    co_return std::unexpected(std::string("invite claim is not available yet"));
  };
}

ClaimInvite invite_claim(Layout layout) {
  // The coroutine reads `layout` through the closure, so the ClaimInvite object must stay alive
  // until the awaitable has finished. DaemonOnboarding keeps it as a member and must therefore
  // outlive a running claim.
  return [layout = std::move(layout)](
             std::string invite_url) -> boost::asio::awaitable<std::expected<ClaimedIdentity, std::string>> {
    auto outcome = co_await keshd::onboarding::init::run(layout, std::move(invite_url));
    if (!outcome) co_return std::unexpected(std::move(outcome.error().message));
    co_return ClaimedIdentity{
        .actor_id = outcome->actor_id, .team_id = outcome->team_id, .display_name = outcome->display_name};
  };
}

DaemonOnboarding::DaemonOnboarding(std::shared_ptr<backend::deferred::DeferredBackend> backend, Layout layout,
                                   ClaimInvite claim_invite)
    : backend_(std::move(backend)), layout_(std::move(layout)), claim_invite_(std::move(claim_invite)) {}

boost::asio::awaitable<std::expected<ClaimedIdentity, std::string>> DaemonOnboarding::claim(
    std::string invite_url) {
  auto claimed = co_await claim_invite_(std::move(invite_url));
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));

  // The claim made the claimed team the active one.
  const auto path = config::provider_config::default_path(layout_);
  auto provider = config::provider_config::ProviderConfig::load_from_path(path);
  if (!provider)
    co_return std::unexpected(fmt::format("read new backend.toml: {}", provider.error().display()));
  auto client = backend_from_provider_config(layout_, std::move(*provider));
  if (!client) co_return std::unexpected(fmt::format("build backend: {}", client.error().message()));
  // Installing comes last because the steps above can fail: when a second claim stops early, the
  // client of the first stays in use.
  backend_->install(std::move(*client));
  // The reply carries the ids of this claim, not those of the backend, so after a later claim for
  // another team it can differ from identity().
  co_return std::move(*claimed);
}

std::optional<http::setup::OnboardedIdentity> DaemonOnboarding::identity() const {
  if (!backend_->is_claimed()) return std::nullopt;
  return http::setup::OnboardedIdentity{.actor_id = backend_->actor_id(), .team_id = backend_->team_id()};
}

bool DaemonOnboarding::is_claimed() const {
  return backend_->is_claimed();
}

}  // namespace keshd::daemon::server::onboarding

#pragma GCC diagnostic pop
