#pragma once

// What the daemon hands its HTTP API when it starts it (spawn.hpp).
//
// HttpSettings: the `http` table of daemon.toml (or its defaults), the
// daemon home whose run directory holds the port and token files unless the
// table names other files, and the limits of a connection. The grace and the
// deadlines have their production values here; tests shorten them.
//
// HttpServices: the daemon's services that the routes reach: the metadata
// the API reports, the senders of the queues into the main loop, the
// daemon.toml path and the onboarding. What is absent makes the routes that
// need it answer that it is not available.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "config/http_config.hpp"
#include "core/layout.hpp"
#include "core/listener/connection_cap.hpp"
#include "core/sync/channel.hpp"
#include "http/setup/onboarding_service.hpp"
#include "http/state/daemon_metadata.hpp"
#include "http/state/loop_requests.hpp"

namespace keshd::http::server {

struct HttpSettings {
  Layout layout;
  ::keshd::config::HttpConfig http = ::keshd::config::HttpConfig::default_config();
  // How long a stop waits for open connections before it drops them.
  std::chrono::milliseconds shutdown_grace{2000};
  // From the first byte of a request to its last.
  std::chrono::milliseconds read_deadline{std::chrono::seconds(30)};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Headers larger than this close the connection.
  std::uint32_t header_limit = 64 * 1024;
  // Connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = core::listener::kDefaultConnectionLimit;
};

struct HttpServices {
  state::DaemonMetadata metadata;
  std::optional<core::sync::Sender<state::RegisterWorkspaceRequest>> register_workspace;
  std::optional<std::filesystem::path> config_path;
  std::optional<core::sync::Sender<state::ConfigReloadRequest>> config_reload;
  std::shared_ptr<setup::OnboardingService> onboarding;
  std::optional<core::sync::Sender<state::LocalRpcRequest>> local_rpc;
  std::optional<core::sync::Sender<state::LocalLiveIngestRequest>> local_live_ingest;
};

}  // namespace keshd::http::server
