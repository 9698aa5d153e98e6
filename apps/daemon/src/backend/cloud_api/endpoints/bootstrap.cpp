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

Pending<std::optional<BootstrapMqttOverride>> CloudApiBackend::fetch_bootstrap_mqtt() {
  co_return std::unexpected(not_built("fetch_bootstrap_mqtt"));
}

Pending<void> CloudApiBackend::heartbeat() {
  co_return std::unexpected(not_built("heartbeat"));
}

Pending<std::optional<bool>> CloudApiBackend::report_client_version(std::string_view) {
  co_return std::unexpected(not_built("report_client_version"));
}

}  // namespace keshd::backend::cloud_api
