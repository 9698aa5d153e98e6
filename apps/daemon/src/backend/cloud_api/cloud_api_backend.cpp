/*
 * Builds the state that copies of the backend share, and answers questions about its token.
 * with_persist_path fills in defaults, makes the HTTP client and seeds the token state before the
 * backend exists; the other methods forward to that state or read it directly. No request is sent
 * while building, so the first token is fetched on demand.
 */
#include "backend/cloud_api/cloud_api_backend.hpp"

#include "backend/cloud_api/shared_state.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace transport = quorval::transport;
using namespace std::chrono_literals;

// Idle connections kept to the cloud's host, enough for the requests the
// daemon sends at once.
constexpr std::size_t kIdleConnections = 8;

transport::HttpClient make_client(const CloudApiOptions& options) {
  auto client = transport::HttpClient::create({
      .tls = options.tls,
      .timeout = 30s,
      .connect_timeout = 10s,
      .pinned = options.pinned,
      .max_idle_per_host = kIdleConnections,
  });
  if (client) return std::move(*client);
  // Only a pinned address that is no IP address refuses the settings above.
  return std::move(
      *transport::HttpClient::create({.tls = options.tls, .max_idle_per_host = kIdleConnections}));
}

}  // namespace

CloudApiBackend::CloudApiBackend(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

CloudApiBackend CloudApiBackend::with_persist_path(ProviderConfig config, std::filesystem::path persist_path,
                                                   CloudApiOptions options) {
  // The clock must be set before the options are moved into the shared state below.
  if (!options.clock) options.clock = system_clock();
  transport::HttpClient client = make_client(options);
  // Copied first, because config is moved away in the next statement and the token state needs its
  // own starting value.
  const std::string refresh_token = config.refresh_token;
  auto shared = std::make_shared<Shared>(std::move(config), std::move(persist_path), std::move(client),
                                         std::move(options));
  // No lock is needed yet: this function still holds the sole pointer to the state.
  shared->token_state.refresh_token = refresh_token;
  return CloudApiBackend(std::move(shared));
}

std::string CloudApiBackend::cloud_url(std::string_view path) const {
  return shared_->url_for(path);
}

Pending<std::string> CloudApiBackend::access_token() const {
  return access_token_of(shared_);
}

std::optional<std::string> CloudApiBackend::cached_access_token() const {
  return shared_->cached_access_token();
}

void CloudApiBackend::invalidate_access_token_cache() const {
  shared_->invalidate_access_token_cache();
}

std::optional<std::int64_t> CloudApiBackend::cached_credential_expiry_epoch() const {
  // A refresh started through another copy can change the token state, hence the lock. The expiry
  // is returned as stored, without the 60 s margin that cached_access_token applies.
  const std::lock_guard lock(shared_->state_mutex);
  return shared_->token_state.expires_at;
}

bool CloudApiBackend::refresh_token_rejected() const {
  return shared_->refresh_token_rejected.load();
}

}  // namespace keshd::backend::cloud_api
