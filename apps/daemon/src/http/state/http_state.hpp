#pragma once

// HttpState: the one record every route handler of the HTTP API receives.
// Built once when the server starts and then copied for each handler; every
// member is a shared handle or a small value, and all mutation happens
// inside the shared objects. A member the daemon did not supply is absent,
// and the handlers that need it answer with an error of their own.

#include <filesystem>
#include <memory>
#include <optional>

#include "config/http_config.hpp"
#include "core/sync/channel.hpp"
#include "http/setup/onboarding_service.hpp"
#include "http/state/daemon_metadata.hpp"
#include "http/state/loop_requests.hpp"
#include "http/tokens/token_store.hpp"

namespace keshd::http::state {

struct HttpState {
  std::shared_ptr<const ::keshd::config::HttpConfig> config;
  tokens::TokenStore token_store;
  std::shared_ptr<const DaemonMetadata> daemon_metadata;
  // Queue of workspace registrations into the main loop.
  std::optional<core::sync::Sender<RegisterWorkspaceRequest>> register_workspace;
  // Set together: the daemon.toml the configuration routes edit, the queue
  // of channel reloads and the onboarding of the setup routes.
  std::optional<std::filesystem::path> config_path;
  std::optional<core::sync::Sender<ConfigReloadRequest>> config_reload;
  std::shared_ptr<setup::OnboardingService> onboarding;
  // The RPC passthrough and live ingest queues into the main loop.
  std::optional<core::sync::Sender<LocalRpcRequest>> local_rpc;
  std::optional<core::sync::Sender<LocalLiveIngestRequest>> local_live_ingest;
};

}  // namespace keshd::http::state
