#pragma once

// Backend: the one interface through which the daemon reaches the team cloud
// service. Callers share one implementation through a std::shared_ptr and may
// call any operation from any task at any time, concurrently; an
// implementation guards its own state.
//
// Six operations are immediate: they answer at once, never wait for the
// network and never fail. The other 59 are coroutines that complete with
// their value or exactly one BackendError, never a partial result; the
// pending result may move between threads, and dropping it abandons the
// operation. Texts, lists and records given as arguments are borrowed until
// the result is complete; JSON values and byte buffers are handed over.
//
// Only the cloud's not-found answer to these operations is a success: none
// from fetch_session_workspace, fetch_session_model, fetch_session_cursor,
// get_session_binding and get_gateway_session_by_acp_id; the empty list from
// team_env_secrets; the disabled ManagedLlmConfig from managed_llm_config;
// {"mcpServers": {}} from team_mcp_config. Everywhere else it is NotFound.
//
// The operations are declared in the order implementations dispatch them.
// To keep JSON out of every service that includes this header, the records
// that hold JSON values (CloudReply and the team and roster records) are only
// declared here: include their headers where they are used.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "backend/error.hpp"
#include "backend/interface_records.hpp"
#include "backend/records/actor_directory.hpp"
#include "backend/records/marketplace.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/stored_message.hpp"
#include "backend/records/workspace.hpp"

namespace keshd::backend {

// The same type as quorval::records::JsonValue (backend/cloud_reply.hpp and
// the record headers bring its definition).
using JsonValue = nlohmann::ordered_json;

struct CloudReply;  // backend/cloud_reply.hpp

namespace records {
struct AppGitCredential;   // backend/records/team.hpp
struct TeamEnvSecretRow;   // backend/records/team.hpp
struct TeamSkillDownload;  // backend/records/team.hpp
struct TeamSkillRow;       // backend/records/team.hpp
struct SessionRoster;      // backend/records/session_roster.hpp
}  // namespace records

template <class T>
using Pending = boost::asio::awaitable<std::expected<T, BackendError>>;

// (allowed, role); the role is none whenever allowed is false.
using AgentPermission = std::pair<bool, std::optional<std::string>>;
// (sessions, next cursor); the cursor is none on the last page.
using ActorSessionPage = std::pair<std::vector<ActorSessionRef>, std::optional<std::string>>;
// (session id, gateway key).
using GatewaySessionByAcp = std::pair<std::string, std::optional<std::string>>;
// (session id, gateway session id, created).
using EnsuredGatewaySession = std::tuple<std::string, std::string, bool>;

class Backend {
 public:
  virtual ~Backend() = default;

  // 1. The team's cloud id; empty before onboarding.
  virtual std::string team_id() const = 0;
  // 2. The daemon's own actor id; empty before onboarding.
  virtual std::string actor_id() const = 0;
  // 3. A request below the cloud base URL (path with its query). Every status
  // comes back in the reply, a non-2xx one too; only a failed exchange is an
  // error.
  virtual Pending<CloudReply> cloud_request(HttpMethod method, std::string_view path,
                                            std::optional<JsonValue> body) = 0;
  // 4. A currently valid cloud access token.
  virtual Pending<std::string> auth_token() = 0;
  // 5. Unix seconds at which the cached access token expires; none when no
  // token is cached.
  virtual std::optional<std::int64_t> cached_credential_expiry_epoch() const = 0;
  // 6. The next auth_token fetches a fresh token.
  virtual void invalidate_cached_credential() = 0;
  // 7. True when the cloud refused the last token refresh (400 or 401);
  // none without a cloud client.
  virtual std::optional<bool> cloud_auth_health() const = 0;
  // 8. None when the cloud names no broker.
  virtual Pending<std::optional<BootstrapMqttOverride>> fetch_bootstrap_mqtt() = 0;
  // 9.
  virtual Pending<ManagedLlmConfig> managed_llm_config(std::string_view team_id) = 0;
  // 10. The cloud's MCP server configuration of the team, unchanged.
  virtual Pending<JsonValue> team_mcp_config(std::string_view team_id) = 0;
  // 11.
  virtual Pending<records::AppGitCredential> app_git_credential(std::string_view app_id) = 0;
  // 12.
  virtual Pending<void> revoke_app_git_credential(std::string_view app_id, std::int64_t deploy_key_id) = 0;
  // 13.
  virtual Pending<void> install_team_mcp(std::string_view team_id, std::string_view server_id) = 0;
  // 14.
  virtual Pending<void> uninstall_team_mcp(std::string_view team_id, std::string_view server_id) = 0;
  // 15.
  virtual Pending<std::vector<records::TeamEnvSecretRow>> team_env_secrets(std::string_view team_id) = 0;
  // 16. In the cloud's order.
  virtual Pending<std::vector<records::TeamSkillRow>> team_skills(std::string_view team_id) = 0;
  // 17.
  virtual Pending<records::TeamSkillDownload> team_skill_download(std::string_view team_id,
                                                                  std::string_view slug,
                                                                  std::int64_t version) = 0;
  // 18. The cloud's answer, unchanged.
  virtual Pending<JsonValue> marketplace_skills(std::string_view team_id,
                                                const records::MarketplaceSearch& search) = 0;
  // 19. The request is sent as the body; the cloud's answer, unchanged.
  virtual Pending<JsonValue> adopt_marketplace_skill(std::string_view team_id, JsonValue request) = 0;
  // 20. Which version this device installed.
  virtual Pending<void> record_team_skill_install(std::string_view team_id, std::string_view slug,
                                                  std::int64_t version) = 0;
  // 21.
  virtual Pending<void> remove_team_skill_install(std::string_view team_id, std::string_view slug) = 0;
  // 22. The calling member's effective default agent.
  virtual Pending<std::optional<std::string>> get_effective_default_agent(std::string_view team_id) = 0;
  // 23. The cloud API base URL without trailing "/"; none without a cloud
  // client.
  virtual std::optional<std::string> cloud_base_url() const = 0;
  // 24. The workspace recorded for the participant.
  virtual Pending<std::optional<std::string>> fetch_session_workspace(std::string_view session_id,
                                                                      std::string_view actor_id) = 0;
  // 25. The model recorded for the participant.
  virtual Pending<std::optional<std::string>> fetch_session_model(std::string_view session_id,
                                                                  std::string_view actor_id) = 0;
  // 26.
  virtual Pending<void> set_session_participant_workspace(std::string_view session_id,
                                                          std::string_view actor_id,
                                                          std::string_view workspace_id) = 0;
  // 27. The id of the last message the participant processed.
  virtual Pending<std::optional<std::string>> fetch_session_cursor(std::string_view session_id,
                                                                   std::string_view actor_id) = 0;
  // 28.
  virtual Pending<void> ensure_agent_types(std::span<const std::string> supported_agent_types,
                                           std::optional<std::string_view> default_agent_type) = 0;
  // 29.
  virtual Pending<AgentPermission> check_agent_permission(std::string_view agent_id,
                                                          std::string_view actor_id) = 0;
  // 30.
  virtual Pending<void> heartbeat() = 0;
  // 31. The cloud's acknowledgement as sent; neither false nor none is an
  // error.
  virtual Pending<std::optional<bool>> report_client_version(std::string_view device_id) = 0;
  // 32.
  virtual Pending<records::WorkspaceRow> upsert_workspace(const WorkspaceUpsert& workspace) = 0;
  // 33. In the cloud's order; every row carries the client's own team id. An
  // id the cloud does not know has no row.
  virtual Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) = 0;
  // 34. All pages.
  virtual Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) = 0;
  // 35. All pages.
  virtual Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_agent(std::string_view team_id,
                                                                              std::string_view agent_id) = 0;
  // 36. For the daemon's own agent.
  virtual Pending<void> set_agent_default_workspace(std::string_view workspace_id) = 0;
  // 37. An agent unknown to the cloud gives its id with both defaults none.
  virtual Pending<AgentDefaults> get_agent_defaults(std::string_view agent_id) = 0;
  // 38.
  virtual Pending<records::BackendSessionAndParticipants> fetch_session_with_participants(
      std::string_view session_id) = 0;
  // 39. One page; the cloud client keeps the page size within 1..100.
  virtual Pending<ActorSessionPage> list_actor_session_ids(std::string_view team_id,
                                                           std::optional<std::string_view> cursor,
                                                           std::uint32_t limit) = 0;
  // 40.
  virtual Pending<records::SessionRoster> get_session_roster(std::string_view session_id) = 0;
  // 41. In the cloud's order.
  virtual Pending<std::vector<records::ActorDirectoryRow>> get_actors_by_ids(
      std::span<const std::string> actor_ids) = 0;
  // 42. The messages after the cursor message, in the cloud's order: all of
  // them without a cursor, none when the cursor message is not there.
  virtual Pending<std::vector<records::StoredMessage>> messages_after_cursor(
      std::string_view session_id, std::optional<std::string_view> cursor) = 0;
  // 43.
  virtual Pending<void> update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                              std::string_view message_id) = 0;
  // 44.
  virtual Pending<void> update_participant_model(std::string_view session_id, std::string_view actor_id,
                                                 std::string_view model) = 0;
  // 45. The actor id of the external chat user.
  virtual Pending<std::string> rpc_upsert_external_actor(std::string_view team_id, std::string_view source,
                                                         std::string_view source_id,
                                                         std::string_view display_name) = 0;
  // 46. None when the cloud knows no such agent session.
  virtual Pending<std::optional<GatewaySessionByAcp>> get_gateway_session_by_acp_id(
      std::string_view acp_session_id) = 0;
  // 47. The session's chat binding.
  virtual Pending<std::optional<std::string>> get_session_binding(std::string_view session_id) = 0;
  // 48. Whether the cloud detached it.
  virtual Pending<bool> rpc_detach_gateway_session(std::string_view acp_session_id) = 0;
  // 49.
  virtual Pending<std::vector<records::GatewaySessionRow>> rpc_list_gateway_sessions(
      std::string_view team_id, std::string_view gateway_key, std::uint32_t limit) = 0;
  // 50. The agent session id (possibly empty) when the cloud attached the
  // conversation; none when it did not.
  virtual Pending<std::optional<std::string>> rpc_attach_gateway_session(std::string_view binding,
                                                                         std::string_view session_id) = 0;
  // 51. Finds or creates the collaboration session of a chat conversation.
  virtual Pending<EnsuredGatewaySession> rpc_ensure_gateway_session(
      std::string_view team_id, std::string_view binding, std::string_view title,
      std::string_view primary_agent_actor_id, std::span<const std::string> owner_member_actor_ids,
      std::span<const std::string> participant_actor_ids) = 0;
  // 52.-55. The id of the recorded message.
  virtual Pending<std::string> insert_gateway_message(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id) = 0;
  virtual Pending<std::string> insert_gateway_agent_reply(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id) = 0;
  virtual Pending<std::string> insert_gateway_message_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, JsonValue attachments) = 0;
  virtual Pending<std::string> insert_gateway_agent_reply_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, JsonValue attachments) = 0;
  // 56. The URL of the stored attachment; content holds any bytes.
  virtual Pending<std::string> upload_attachment_bytes(std::string_view storage_path, std::string content,
                                                       std::string_view content_type) = 0;
  // 57.
  virtual Pending<std::vector<std::string>> list_agent_admin_member_actor_ids(std::string_view agent_id) = 0;
  // 58. Success means the grant is valid for the daemon's own agent.
  virtual Pending<void> verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                                      std::string_view requester_actor_id,
                                                      std::string_view request_id) = 0;
  // 59. Whether the cloud applied the title.
  virtual Pending<bool> update_session_title(std::string_view session_id, std::string_view title) = 0;
  // 60. The actor joins as "member".
  virtual Pending<void> upsert_session_participant(std::string_view session_id,
                                                   std::string_view actor_id) = 0;
  // 61. The new session's id.
  virtual Pending<std::string> create_cron_session(std::string_view team_id,
                                                   std::string_view primary_agent_actor_id,
                                                   std::string_view title,
                                                   std::optional<std::string_view> cron_job_id) = 0;
  // 62. A presigned URL for an HTTP PUT of the trace.
  virtual Pending<std::string> prepare_turn_trace_upload(const TurnTraceUpload& upload) = 0;
  // 63. Content holds the compressed trace's bytes.
  virtual Pending<void> put_turn_trace_blob(std::string_view url, std::string content) = 0;
  // 64.
  virtual Pending<void> complete_turn_trace_upload(const TurnTraceUpload& upload, TurnTraceStatus status) = 0;
  // 65. Stores a session message; metadata_json is JSON text, and model, turn
  // id and reply-to id count as absent when empty or only white space.
  virtual Pending<void> insert_message(std::string_view message_id, std::string_view team_id,
                                       std::string_view session_id, std::string_view sender_actor_id,
                                       std::string_view kind, std::string_view content,
                                       std::string_view metadata_json, std::string_view model,
                                       std::string_view turn_id, std::string_view reply_to_message_id,
                                       std::uint64_t sequence) = 0;
};

}  // namespace keshd::backend
