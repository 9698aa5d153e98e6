/*
 * Loads the active team's cloud configuration, builds the cloud client from it and checks that the
 * client's team is the configured one before adopting its actor id. Server construction calls the
 * three in that order, and skips the last two when no configuration file exists.
 */
#include "daemon/server/backend_identity.hpp"

#include <fmt/format.h>

#include "backend/cloud_api/cloud_api_backend.hpp"
#include "config/provider_config/paths.hpp"
#include "core/text.hpp"

namespace keshd::daemon::server {

namespace provider_config = config::provider_config;

std::expected<std::optional<provider_config::ProviderConfig>, KeshError>
load_provider_config_from_default_paths(const Layout& layout) {
  const std::filesystem::path path = provider_config::default_path(layout);
  // A missing file is a normal result, an empty optional; a file that fails to load is an error.
  if (!provider_config::exists_at(path)) return std::nullopt;
  auto loaded = provider_config::ProviderConfig::load_from_path(path);
  if (!loaded)
    return std::unexpected(
        KeshError::config(fmt::format("backend config init failed: {}", loaded.error().display())));
  return std::move(*loaded);
}

std::expected<std::shared_ptr<backend::Backend>, KeshError> backend_from_provider_config(
    const Layout& layout, provider_config::ProviderConfig provider) {
  // The client persists to the same path the configuration was loaded from.
  return std::make_shared<backend::cloud_api::CloudApiBackend>(
      backend::cloud_api::CloudApiBackend::with_persist_path(std::move(provider),
                                                             provider_config::default_path(layout)));
}

std::expected<void, KeshError> hydrate_identity_from_backend(config::DaemonConfig& config,
                                                             const backend::Backend& backend) {
  const bool names_team = config.active_team && !text::is_blank(*config.active_team);
  const std::string expected_team = names_team ? *config.active_team : std::string("<none>");
  const std::string backend_team = backend.team_id();
  if (backend_team != expected_team) {
    return std::unexpected(KeshError::config(
        fmt::format("active_team points at {} but teams/{}/state/backend.toml says team_id={} — that "
                    "backend.toml belongs to "
                    "a different team's directory. Stop keshd and run `keshd init` to re-onboard",
                    expected_team, expected_team, backend_team)));
  }
  // Reached only after the teams match, so a refusal leaves the configuration unchanged.
  config.actor.id = backend.actor_id();
  return {};
}

}  // namespace keshd::daemon::server
