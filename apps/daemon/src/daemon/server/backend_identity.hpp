#pragma once

// How the daemon server finds its cloud client and its identity at start:
//   load_provider_config_from_default_paths  the active team's backend.toml,
//       none when there is no such file; a file that does not load fails
//       with Config "backend config init failed: {}";
//   backend_from_provider_config  the cloud client for that configuration,
//       writing rotated tokens back to the active team's backend.toml;
//   hydrate_identity_from_backend  refuses a backend of another team than
//       the one daemon.toml names ("<none>" when it names none; bytes
//       compared exactly) with Config and the team-mismatch text, else puts
//       the backend's actor id into the configuration.

#include <expected>
#include <memory>
#include <optional>

#include "backend/backend.hpp"
#include "config/daemon_config.hpp"
#include "config/provider_config/provider_config.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"

namespace keshd::daemon::server {

std::expected<std::optional<config::provider_config::ProviderConfig>, KeshError>
load_provider_config_from_default_paths(const Layout& layout);

std::expected<std::shared_ptr<backend::Backend>, KeshError> backend_from_provider_config(
    const Layout& layout, config::provider_config::ProviderConfig provider);

std::expected<void, KeshError> hydrate_identity_from_backend(config::DaemonConfig& config,
                                                             const backend::Backend& backend);

}  // namespace keshd::daemon::server
