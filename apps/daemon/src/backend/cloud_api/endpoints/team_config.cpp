// The team's MCP servers, sealed environment secrets, managed model settings
// and app git credentials. Only three reads take a 404 as "nothing
// configured" (team_mcp_config, team_env_secrets, managed_llm_config); every
// other failure reaches the caller as the pipeline made it.
//
// The secrets and git credentials are passed to the caller and never logged.
// Their answers are read with read_credential_answer, so a wrong-typed value
// is named by its kind only and never lands in an error text.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backend/cloud_api/answers/models.hpp"
#include "backend/cloud_api/answers/read.hpp"
#include "backend/cloud_api/answers/team_config.hpp"
#include "backend/cloud_api/cloud_api_backend.hpp"
#include "backend/cloud_api/path.hpp"
#include "backend/records/team.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

using EnvSecretsResp = team_env_secrets::Resp<records::TeamEnvSecretRow>;

// Tested before the error is moved out to the caller, since a moved-from error may no longer tell
// which kind it was.
bool is_not_found(const BackendError& error) {
  return std::holds_alternative<error::backend_error::NotFound>(error.value());
}

std::string team_path(std::string_view team_id) {
  return "/v1/teams/" + percent_encode(team_id);
}

std::string mcp_install_path(std::string_view team_id, std::string_view server_id) {
  // Shared by install and uninstall, which differ in the HTTP method alone, so the two cannot
  // drift apart to different addresses.
  return team_path(team_id) + "/mcp-servers/" + percent_encode(server_id) + "/install";
}

std::string git_credential_path(std::string_view app_id) {
  return "/v1/apps/" + percent_encode(app_id) + "/git-credential";
}

// An answer without an llm part gives a default config, the same one managed_llm_config returns
// for a 404. Callers cannot tell the two apart.
ManagedLlmConfig managed_config(managed_llm_config::Resp answer) {
  if (!answer.llm) return {};
  // The enabled flag and base URL are taken first, because offered_models below is given the llm
  // part by move.
  ManagedLlmConfig config{.enabled = answer.llm->enabled,
                          .base_url = managed_llm_config::base_url(*answer.llm)};
  // Binding by non-const reference lets the ids and names be moved out of the returned collection,
  // which lives until the loop ends.
  for (auto& [id, name] : managed_llm_config::offered_models(std::move(*answer.llm)))
    config.models.push_back({.id = std::move(id), .name = std::move(name)});
  return config;
}

}  // namespace

Pending<ManagedLlmConfig> CloudApiBackend::managed_llm_config(std::string_view team_id) {
  auto answer = co_await get<managed_llm_config::Resp>(team_path(team_id) + "/workspace-config");
  if (!answer) {
    if (is_not_found(answer.error())) co_return ManagedLlmConfig{};
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return managed_config(std::move(*answer));
}

Pending<JsonValue> CloudApiBackend::team_mcp_config(std::string_view team_id) {
  auto answer = co_await get<JsonValue>(team_path(team_id) + "/mcp-servers/config");
  if (!answer && is_not_found(answer.error())) co_return JsonValue{{"mcpServers", JsonValue::object()}};
  co_return answer;
}

Pending<records::AppGitCredential> CloudApiBackend::app_git_credential(std::string_view app_id) {
  // Uses send to get the raw body, because get would parse the answer itself and bypass
  // read_credential_answer.
  auto answer = co_await send(Method::Get, git_credential_path(app_id), std::nullopt, std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return read_credential_answer<records::AppGitCredential>(answer->body);
}

Pending<void> CloudApiBackend::revoke_app_git_credential(std::string_view app_id,
                                                         std::int64_t deploy_key_id) {
  // Adds the key's number to the path the credential is read from: app a1 and key 42 give
  // "/v1/apps/a1/git-credential/42".
  co_return co_await delete_no_content(git_credential_path(app_id) + "/" + std::to_string(deploy_key_id));
}

Pending<void> CloudApiBackend::install_team_mcp(std::string_view team_id, std::string_view server_id) {
  // The path already names the team and server, so the PUT carries an empty object as its body.
  const JsonValue body = JsonValue::object();
  co_return co_await put_no_content(mcp_install_path(team_id, server_id), body);
}

Pending<void> CloudApiBackend::uninstall_team_mcp(std::string_view team_id, std::string_view server_id) {
  co_return co_await delete_no_content(mcp_install_path(team_id, server_id));
}

Pending<std::vector<records::TeamEnvSecretRow>> CloudApiBackend::team_env_secrets(std::string_view team_id) {
  auto answer = co_await send(Method::Get, team_path(team_id) + "/env-secrets", std::nullopt, std::nullopt);
  if (!answer) {
    // No secrets configured gives an empty list, so callers can loop over the result without a
    // special case.
    if (is_not_found(answer.error())) co_return std::vector<records::TeamEnvSecretRow>{};
    co_return std::unexpected(std::move(answer.error()));
  }
  auto secrets = read_credential_answer<EnvSecretsResp>(answer->body);
  // An answer that arrives but cannot be read is an error, not an empty list. Otherwise a
  // malformed answer would look like a team without secrets.
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));
  co_return std::move(secrets->items);
}

}  // namespace keshd::backend::cloud_api
