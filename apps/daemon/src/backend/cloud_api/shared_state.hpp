#pragma once

// The state every copy of one CloudApiBackend shares; for the client's own
// sources only.

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>

#include "backend/cloud_api/async_mutex.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/token_state.hpp"

namespace keshd::backend::cloud_api {

struct CloudApiBackend::Shared {
  Shared(ProviderConfig config, std::optional<std::filesystem::path> persist_path,
         quorval::transport::HttpClient client, CloudApiOptions options)
      : config(std::move(config)),
        persist_path(std::move(persist_path)),
        client(std::move(client)),
        options(std::move(options)) {}

  const ProviderConfig config;
  const std::optional<std::filesystem::path> persist_path;
  const quorval::transport::HttpClient client;
  const CloudApiOptions options;  // its clock is always set

  // Held only for short reads and writes, never across a wait.
  std::mutex state_mutex;
  TokenState token_state;

  AsyncMutex refresh_lock;
  std::atomic<bool> refresh_token_rejected{false};

  std::optional<std::string> cached_access_token() {
    const std::lock_guard lock(state_mutex);
    return usable_token(token_state, options.clock->epoch_secs_now());
  }

  void invalidate_access_token_cache() {
    const std::lock_guard lock(state_mutex);
    token_state.cached_token.reset();
    token_state.expires_at.reset();
    token_state.refresh_failure.reset();
  }

  // The base URL without trailing slashes.
  std::string base_url() const {
    std::string base = config.url;
    while (base.ends_with('/'))
      base.pop_back();
    return base;
  }

  // The base URL, then `path` with one leading slash.
  std::string url_for(std::string_view path) const {
    std::string url = base_url();
    if (!path.starts_with('/')) url += '/';
    url += path;
    return url;
  }
};

// The access token of `shared` (see CloudApiBackend::access_token).
Pending<std::string> access_token_of(std::shared_ptr<CloudApiBackend::Shared> shared);

// One authenticated POST outside the pipeline: no retry after 401 (the
// cached token stays) and no resend over DNS-over-HTTPS; with a body, sent
// as JSON. A 2xx answer's body is not read; any other status becomes the
// cloud's error.
Pending<void> post_once(std::shared_ptr<CloudApiBackend::Shared> shared, std::string path,
                        std::optional<std::string> json_body);

// Writes a rotated refresh token into the backend.toml at `path`, unless
// the file is gone, unreadable or now names another claim (each logged at
// WARN); a failed write is logged too. Never fails the refresh. Blocks while
// another program holds the file's edit lock: the refresh calls it on a
// worker thread.
void persist_refresh_token(const ProviderConfig& running, const std::filesystem::path& path,
                           const std::string& rotated);

}  // namespace keshd::backend::cloud_api
