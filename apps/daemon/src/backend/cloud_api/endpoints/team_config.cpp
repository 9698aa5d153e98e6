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

Pending<ManagedLlmConfig> CloudApiBackend::managed_llm_config(std::string_view) {
  co_return std::unexpected(not_built("managed_llm_config"));
}

Pending<JsonValue> CloudApiBackend::team_mcp_config(std::string_view) {
  co_return std::unexpected(not_built("team_mcp_config"));
}

Pending<records::AppGitCredential> CloudApiBackend::app_git_credential(std::string_view) {
  co_return std::unexpected(not_built("app_git_credential"));
}

Pending<void> CloudApiBackend::revoke_app_git_credential(std::string_view, std::int64_t) {
  co_return std::unexpected(not_built("revoke_app_git_credential"));
}

Pending<void> CloudApiBackend::install_team_mcp(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("install_team_mcp"));
}

Pending<void> CloudApiBackend::uninstall_team_mcp(std::string_view, std::string_view) {
  co_return std::unexpected(not_built("uninstall_team_mcp"));
}

Pending<std::vector<records::TeamEnvSecretRow>> CloudApiBackend::team_env_secrets(std::string_view) {
  co_return std::unexpected(not_built("team_env_secrets"));
}

}  // namespace keshd::backend::cloud_api
