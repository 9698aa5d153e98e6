#pragma once

// DeferredBackend: the Backend the daemon hands out. Services are built once
// at start, often before the machine has joined a team; the holder answers
// for the missing cloud client until onboarding installs one, then forwards
// every operation to it, so no service is rebuilt.
//
// Without a client: team_id and actor_id are empty; cloud_base_url,
// cloud_auth_health and cached_credential_expiry_epoch are none;
// invalidate_cached_credential does nothing; fetch_bootstrap_mqtt succeeds
// with none; every other operation fails with the Auth error kNotOnboarded.
// With a client: team_id and actor_id answer the ids of the first installed
// client for good (the client is not asked again); every other operation is
// forwarded and the client's answer or error comes back unchanged.
//
// An asynchronous operation keeps a reference to the holder and looks the
// client up when its pending result first runs, not at the call; it then
// keeps its own reference to that client. So an install changes the client
// of the operations that start afterwards, and a replaced client lives until
// its last operation ends. The lock around the client is held only to copy
// or swap the handle, never while an operation runs or waits.
//
// The holder lives in a std::shared_ptr (create, claimed), which pending
// results share.

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "backend/backend.hpp"
#include "backend/deferred/write_once_text.hpp"

namespace keshd::backend::deferred {

// The Auth error's text for every cloud operation before onboarding.
inline constexpr std::string_view kNotOnboarded =
    "daemon is not onboarded yet (no backend.toml); complete setup at /v1/setup or run `keshd init "
    "<invite-url>`";

class DeferredBackend final : public Backend, public std::enable_shared_from_this<DeferredBackend> {
  struct Private {
    explicit Private() = default;
  };

 public:
  // An empty holder: no client, both ids unset.
  static std::shared_ptr<DeferredBackend> create();
  // A holder on which install(client) has been done.
  static std::shared_ptr<DeferredBackend> claimed(std::shared_ptr<Backend> client);

  explicit DeferredBackend(Private) {}

  // Copies the client's team id and actor id into the cells that are still
  // unset (an empty id is kept like any other), then makes the client the
  // one operations use, releasing any earlier one. The ids are in place
  // before the client becomes visible. True when this call set the team id.
  // Never fails; the client must not be null.
  bool install(std::shared_ptr<Backend> client);
  bool is_claimed() const;
  // The installed client, or the not-onboarded Auth error.
  std::expected<std::shared_ptr<Backend>, BackendError> inner() const;
  // The installed client; null when none.
  std::shared_ptr<Backend> inner_opt() const;

  std::string team_id() const override;
  std::string actor_id() const override;
  Pending<CloudReply> cloud_request(HttpMethod method, std::string_view path,
                                    std::optional<JsonValue> body) override;
  Pending<std::string> auth_token() override;
  std::optional<std::int64_t> cached_credential_expiry_epoch() const override;
  void invalidate_cached_credential() override;
  std::optional<bool> cloud_auth_health() const override;
  Pending<std::optional<BootstrapMqttOverride>> fetch_bootstrap_mqtt() override;
  Pending<ManagedLlmConfig> managed_llm_config(std::string_view team_id) override;
  Pending<JsonValue> team_mcp_config(std::string_view team_id) override;
  Pending<records::AppGitCredential> app_git_credential(std::string_view app_id) override;
  Pending<void> revoke_app_git_credential(std::string_view app_id, std::int64_t deploy_key_id) override;
  Pending<void> install_team_mcp(std::string_view team_id, std::string_view server_id) override;
  Pending<void> uninstall_team_mcp(std::string_view team_id, std::string_view server_id) override;
  Pending<std::vector<records::TeamEnvSecretRow>> team_env_secrets(std::string_view team_id) override;
  Pending<std::vector<records::TeamSkillRow>> team_skills(std::string_view team_id) override;
  Pending<records::TeamSkillDownload> team_skill_download(std::string_view team_id, std::string_view slug,
                                                          std::int64_t version) override;
  Pending<JsonValue> marketplace_skills(std::string_view team_id,
                                        const records::MarketplaceSearch& search) override;
  Pending<JsonValue> adopt_marketplace_skill(std::string_view team_id, JsonValue request) override;
  Pending<void> record_team_skill_install(std::string_view team_id, std::string_view slug,
                                          std::int64_t version) override;
  Pending<void> remove_team_skill_install(std::string_view team_id, std::string_view slug) override;
  Pending<std::optional<std::string>> get_effective_default_agent(std::string_view team_id) override;
  std::optional<std::string> cloud_base_url() const override;
  Pending<std::optional<std::string>> fetch_session_workspace(std::string_view session_id,
                                                              std::string_view actor_id) override;
  Pending<std::optional<std::string>> fetch_session_model(std::string_view session_id,
                                                          std::string_view actor_id) override;
  Pending<void> set_session_participant_workspace(std::string_view session_id, std::string_view actor_id,
                                                  std::string_view workspace_id) override;
  Pending<std::optional<std::string>> fetch_session_cursor(std::string_view session_id,
                                                           std::string_view actor_id) override;
  Pending<void> ensure_agent_types(std::span<const std::string> supported_agent_types,
                                   std::optional<std::string_view> default_agent_type) override;
  Pending<AgentPermission> check_agent_permission(std::string_view agent_id,
                                                  std::string_view actor_id) override;
  Pending<void> heartbeat() override;
  Pending<std::optional<bool>> report_client_version(std::string_view device_id) override;
  Pending<records::WorkspaceRow> upsert_workspace(const WorkspaceUpsert& workspace) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_agent(std::string_view team_id,
                                                                      std::string_view agent_id) override;
  Pending<void> set_agent_default_workspace(std::string_view workspace_id) override;
  Pending<AgentDefaults> get_agent_defaults(std::string_view agent_id) override;
  Pending<records::BackendSessionAndParticipants> fetch_session_with_participants(
      std::string_view session_id) override;
  Pending<ActorSessionPage> list_actor_session_ids(std::string_view team_id,
                                                   std::optional<std::string_view> cursor,
                                                   std::uint32_t limit) override;
  Pending<records::SessionRoster> get_session_roster(std::string_view session_id) override;
  Pending<std::vector<records::ActorDirectoryRow>> get_actors_by_ids(
      std::span<const std::string> actor_ids) override;
  Pending<std::vector<records::StoredMessage>> messages_after_cursor(
      std::string_view session_id, std::optional<std::string_view> cursor) override;
  Pending<void> update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                      std::string_view message_id) override;
  Pending<void> update_participant_model(std::string_view session_id, std::string_view actor_id,
                                         std::string_view model) override;
  Pending<std::string> rpc_upsert_external_actor(std::string_view team_id, std::string_view source,
                                                 std::string_view source_id,
                                                 std::string_view display_name) override;
  Pending<std::optional<GatewaySessionByAcp>> get_gateway_session_by_acp_id(
      std::string_view acp_session_id) override;
  Pending<std::optional<std::string>> get_session_binding(std::string_view session_id) override;
  Pending<bool> rpc_detach_gateway_session(std::string_view acp_session_id) override;
  Pending<std::vector<records::GatewaySessionRow>> rpc_list_gateway_sessions(std::string_view team_id,
                                                                             std::string_view gateway_key,
                                                                             std::uint32_t limit) override;
  Pending<std::optional<std::string>> rpc_attach_gateway_session(std::string_view binding,
                                                                 std::string_view session_id) override;
  Pending<EnsuredGatewaySession> rpc_ensure_gateway_session(
      std::string_view team_id, std::string_view binding, std::string_view title,
      std::string_view primary_agent_actor_id, std::span<const std::string> owner_member_actor_ids,
      std::span<const std::string> participant_actor_ids) override;
  Pending<std::string> insert_gateway_message(std::string_view session_id, std::string_view sender_actor_id,
                                              std::string_view content,
                                              std::optional<std::string_view> external_message_id) override;
  Pending<std::string> insert_gateway_agent_reply(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id) override;
  Pending<std::string> insert_gateway_message_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, JsonValue attachments) override;
  Pending<std::string> insert_gateway_agent_reply_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, JsonValue attachments) override;
  Pending<std::string> upload_attachment_bytes(std::string_view storage_path, std::string content,
                                               std::string_view content_type) override;
  Pending<std::vector<std::string>> list_agent_admin_member_actor_ids(std::string_view agent_id) override;
  Pending<void> verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                              std::string_view requester_actor_id,
                                              std::string_view request_id) override;
  Pending<bool> update_session_title(std::string_view session_id, std::string_view title) override;
  Pending<void> upsert_session_participant(std::string_view session_id, std::string_view actor_id) override;
  Pending<std::string> create_cron_session(std::string_view team_id, std::string_view primary_agent_actor_id,
                                           std::string_view title,
                                           std::optional<std::string_view> cron_job_id) override;
  Pending<std::string> prepare_turn_trace_upload(const TurnTraceUpload& upload) override;
  Pending<void> put_turn_trace_blob(std::string_view url, std::string content) override;
  Pending<void> complete_turn_trace_upload(const TurnTraceUpload& upload, TurnTraceStatus status) override;
  Pending<void> insert_message(std::string_view message_id, std::string_view team_id,
                               std::string_view session_id, std::string_view sender_actor_id,
                               std::string_view kind, std::string_view content,
                               std::string_view metadata_json, std::string_view model,
                               std::string_view turn_id, std::string_view reply_to_message_id,
                               std::uint64_t sequence) override;

 private:
  WriteOnceText team_id_;
  WriteOnceText actor_id_;
  mutable std::shared_mutex client_lock_;
  std::shared_ptr<Backend> client_;
};

}  // namespace keshd::backend::deferred
