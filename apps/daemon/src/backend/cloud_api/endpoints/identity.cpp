#include "backend/cloud_api/cloud_api_backend.hpp"

#include "backend/cloud_reply.hpp"
#include "backend/records/actor_directory.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/json_value.hpp"

// Placeholders until these endpoints are built.

namespace keshd::backend::cloud_api {
namespace {

BackendError not_built(const char* operation) {
  return BackendError::provider("cloud_api", std::nullopt, std::string(operation) + " is not built yet");
}

}  // namespace

std::string CloudApiBackend::team_id() const {
  return {};
}

std::string CloudApiBackend::actor_id() const {
  return {};
}

Pending<CloudReply> CloudApiBackend::cloud_request(HttpMethod, std::string_view, std::optional<JsonValue>) {
  co_return std::unexpected(not_built("cloud_request"));
}

Pending<std::string> CloudApiBackend::auth_token() {
  co_return std::unexpected(not_built("auth_token"));
}

void CloudApiBackend::invalidate_cached_credential() {
  invalidate_access_token_cache();
}

std::optional<bool> CloudApiBackend::cloud_auth_health() const {
  return std::nullopt;
}

std::optional<std::string> CloudApiBackend::cloud_base_url() const {
  return std::nullopt;
}

}  // namespace keshd::backend::cloud_api
