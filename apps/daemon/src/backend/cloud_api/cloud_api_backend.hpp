#pragma once

// CloudApiBackend: the daemon's client of the team cloud API, and the
// request pipeline every endpoint sends through.
//
// One call of a pipeline variant makes at most two attempts. Each attempt
// takes the access token (cached, or refreshed single-flight), sends
//   authorization: Bearer <token>
//   x-request-id: <32 lower-case hex digits, new on every send>
//   content-type: application/json        (variants with a body)
//   idempotency-key: <the caller's key>   (post, when given)
// to the base URL joined with the path, resends once over a DNS-over-HTTPS
// address after a certificate failure, and reads the answer: 2xx is
// success, anything else (3xx included: redirects are never followed) a
// BackendError through decode_error. An Auth error (401) on the first
// attempt clears the cached token for every caller and starts the second.
//
// The HTTP client keeps connections alive between requests; connect time-out
// 10 s, 30 s for a whole request; certificates are always checked. Access and
// refresh tokens are never logged and never part of an error text.
//
// Copies share one state: the HTTP client, the token state, the refresh
// lock and the rejected flag. A pending call keeps that state alive.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "backend/cloud_api/answers/participants.hpp"
#include "backend/cloud_api/client.hpp"
#include "backend/cloud_api/token_state.hpp"
#include "backend/error.hpp"
#include "config/provider_config/provider_config.hpp"
#include "quorval/records/json.hpp"
#include "quorval/transport/doh.hpp"
#include "quorval/transport/http_client.hpp"
#include "quorval/transport/tls.hpp"

namespace keshd::backend::cloud_api {

using config::provider_config::ProviderConfig;

template <class T>
using Pending = boost::asio::awaitable<std::expected<T, BackendError>>;

// What tests and benchmarks set; the daemon takes the defaults.
struct CloudApiOptions {
  // Trust anchors; unset: the platform's.
  std::optional<quorval::transport::tls::TlsConfig> tls;
  // Host name -> address, in place of looking the host up.
  std::map<std::string, quorval::transport::PinnedAddress> pinned;
  quorval::transport::doh::DohSettings doh;
  // Unset: the system clocks.
  std::shared_ptr<const Clock> clock;
  // How long a caller waits for a refresh that another one runs, and how
  // long a whole refresh (its DNS-over-HTTPS resend included) may take.
  std::chrono::milliseconds refresh_lock_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds refresh_timeout{std::chrono::seconds(30)};
};

enum class Method { Get, Post, Patch, Put, Delete };

class CloudApiBackend final : public Backend {
 public:
  // A client for `config` that writes rotated refresh tokens to
  // `persist_path` (the team's backend.toml). No token is cached yet and no
  // refresh has failed. Cannot fail.
  static CloudApiBackend with_persist_path(ProviderConfig config, std::filesystem::path persist_path,
                                           CloudApiOptions options = {});

  // The base URL without its trailing slashes, then `path` with one leading
  // slash; nothing else is changed.
  std::string cloud_url(std::string_view path) const;

  // A usable access token: the cached one, or a new one from the refresh
  // endpoint (one refresh at a time; the others wait up to 5 s and take
  // its token). A failed refresh holds every caller off for 2 to 10 s.
  Pending<std::string> access_token() const;
  // The cached token while it expires more than 60 s from now.
  std::optional<std::string> cached_access_token() const;
  // Forgets the cached token and any refresh failure, so the next call
  // refreshes at once.
  void invalidate_access_token_cache() const;
  // True since the refresh endpoint answered 400 or 401, until a refresh
  // succeeds.
  bool refresh_token_rejected() const;

  // The pipeline's variants; `path` is the path and query below the base
  // URL, already escaped. A 2xx answer is read as T (an empty body fails
  // with the Json variant); the no-content variants do not read it.
  template <class T>
  Pending<T> get(std::string path) const {
    return decode_as<T>(send(Method::Get, std::move(path), std::nullopt, std::nullopt));
  }
  template <class T, class Body>
  Pending<T> post(std::string path, const Body& body, std::optional<std::string> idempotency_key) const {
    return decode_as<T>(
        send(Method::Post, std::move(path), quorval::records::to_json(body), std::move(idempotency_key)));
  }
  template <class T, class Body>
  Pending<T> patch_json(std::string path, const Body& body) const {
    return decode_as<T>(send(Method::Patch, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  template <class Body>
  Pending<void> patch_no_content(std::string path, const Body& body) const {
    return without_body(send(Method::Patch, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  template <class Body>
  Pending<void> put_no_content(std::string path, const Body& body) const {
    return without_body(send(Method::Put, std::move(path), quorval::records::to_json(body), std::nullopt));
  }
  Pending<void> delete_no_content(std::string path) const {
    return without_body(send(Method::Delete, std::move(path), std::nullopt, std::nullopt));
  }

  // What the variants share: the two attempts, and the 2xx answer or the
  // error. `json_body` is sent with content-type application/json.
  Pending<quorval::transport::HttpResponse> send(Method method, std::string path,
                                                 std::optional<std::string> json_body,
                                                 std::optional<std::string> idempotency_key) const;

  // ---- the Backend operations, each group defined in its endpoints/ file

  // ---- identity (endpoints/identity.cpp)
  std::string team_id() const override;
  std::string actor_id() const override;
  Pending<CloudReply> cloud_request(HttpMethod method, std::string_view path,
                                    std::optional<JsonValue> body) override;
  Pending<std::string> auth_token() override;
  std::optional<std::int64_t> cached_credential_expiry_epoch() const override;
  void invalidate_cached_credential() override;
  std::optional<bool> cloud_auth_health() const override;
  std::optional<std::string> cloud_base_url() const override;

  // ---- bootstrap (endpoints/bootstrap.cpp)
  Pending<std::optional<BootstrapMqttOverride>> fetch_bootstrap_mqtt() override;
  Pending<void> heartbeat() override;
  Pending<std::optional<bool>> report_client_version(std::string_view device_id) override;

  // ---- messages (endpoints/messages.cpp)
  Pending<std::optional<std::string>> fetch_session_workspace(std::string_view session_id,
                                                              std::string_view actor_id) override;
  Pending<std::optional<std::string>> fetch_session_model(std::string_view session_id,
                                                          std::string_view actor_id) override;
  Pending<std::optional<std::string>> fetch_session_cursor(std::string_view session_id,
                                                           std::string_view actor_id) override;
  Pending<std::vector<records::StoredMessage>> messages_after_cursor(
      std::string_view session_id, std::optional<std::string_view> cursor) override;
  Pending<void> update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                      std::string_view message_id) override;
  Pending<bool> update_session_title(std::string_view session_id, std::string_view title) override;
  Pending<void> insert_message(std::string_view message_id, std::string_view team_id,
                               std::string_view session_id, std::string_view sender_actor_id,
                               std::string_view kind, std::string_view content,
                               std::string_view metadata_json, std::string_view model,
                               std::string_view turn_id, std::string_view reply_to_message_id,
                               std::uint64_t sequence) override;

  // ---- sessions (endpoints/sessions.cpp)
  Pending<records::BackendSessionAndParticipants> fetch_session_with_participants(
      std::string_view session_id) override;
  Pending<ActorSessionPage> list_actor_session_ids(std::string_view team_id,
                                                   std::optional<std::string_view> cursor,
                                                   std::uint32_t limit) override;
  Pending<records::SessionRoster> get_session_roster(std::string_view session_id) override;
  Pending<std::optional<std::string>> get_session_binding(std::string_view session_id) override;
  Pending<std::string> create_cron_session(std::string_view team_id, std::string_view primary_agent_actor_id,
                                           std::string_view title,
                                           std::optional<std::string_view> cron_job_id) override;

  // ---- participants (endpoints/participants.cpp)
  Pending<void> set_session_participant_workspace(std::string_view session_id, std::string_view actor_id,
                                                  std::string_view workspace_id) override;
  Pending<AgentPermission> check_agent_permission(std::string_view agent_id,
                                                  std::string_view actor_id) override;
  Pending<void> update_participant_model(std::string_view session_id, std::string_view actor_id,
                                         std::string_view model) override;
  Pending<std::vector<std::string>> list_agent_admin_member_actor_ids(std::string_view agent_id) override;
  Pending<void> verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                              std::string_view requester_actor_id,
                                              std::string_view request_id) override;
  Pending<void> upsert_session_participant(std::string_view session_id, std::string_view actor_id) override;

  // ---- traces (endpoints/traces.cpp)
  Pending<std::string> prepare_turn_trace_upload(const TurnTraceUpload& upload) override;
  Pending<void> put_turn_trace_blob(std::string_view url, std::string content) override;
  Pending<void> complete_turn_trace_upload(const TurnTraceUpload& upload, TurnTraceStatus status) override;

  // ---- gateway sessions (endpoints/gateway_sessions.cpp)
  Pending<std::string> rpc_upsert_external_actor(std::string_view team_id, std::string_view source,
                                                 std::string_view source_id,
                                                 std::string_view display_name) override;
  Pending<std::optional<GatewaySessionByAcp>> get_gateway_session_by_acp_id(
      std::string_view acp_session_id) override;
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

  // ---- gateway messages (endpoints/gateway_messages.cpp)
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

  // ---- team skills (endpoints/team_skills.cpp)
  Pending<std::vector<records::TeamSkillRow>> team_skills(std::string_view team_id) override;
  Pending<records::TeamSkillDownload> team_skill_download(std::string_view team_id, std::string_view slug,
                                                          std::int64_t version) override;
  Pending<JsonValue> marketplace_skills(std::string_view team_id,
                                        const records::MarketplaceSearch& search) override;
  Pending<JsonValue> adopt_marketplace_skill(std::string_view team_id, JsonValue request) override;
  Pending<void> record_team_skill_install(std::string_view team_id, std::string_view slug,
                                          std::int64_t version) override;
  Pending<void> remove_team_skill_install(std::string_view team_id, std::string_view slug) override;

  // ---- team config (endpoints/team_config.cpp)
  Pending<ManagedLlmConfig> managed_llm_config(std::string_view team_id) override;
  Pending<JsonValue> team_mcp_config(std::string_view team_id) override;
  Pending<records::AppGitCredential> app_git_credential(std::string_view app_id) override;
  Pending<void> revoke_app_git_credential(std::string_view app_id, std::int64_t deploy_key_id) override;
  Pending<void> install_team_mcp(std::string_view team_id, std::string_view server_id) override;
  Pending<void> uninstall_team_mcp(std::string_view team_id, std::string_view server_id) override;
  Pending<std::vector<records::TeamEnvSecretRow>> team_env_secrets(std::string_view team_id) override;

  // ---- workspaces (endpoints/workspaces.cpp)
  Pending<records::WorkspaceRow> upsert_workspace(const WorkspaceUpsert& workspace) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) override;
  Pending<std::vector<records::WorkspaceRow>> get_workspaces_by_agent(std::string_view team_id,
                                                                      std::string_view agent_id) override;

  // ---- actors (endpoints/actors.cpp)
  Pending<std::optional<std::string>> get_effective_default_agent(std::string_view team_id) override;
  Pending<void> ensure_agent_types(std::span<const std::string> supported_agent_types,
                                   std::optional<std::string_view> default_agent_type) override;
  Pending<void> set_agent_default_workspace(std::string_view workspace_id) override;
  Pending<AgentDefaults> get_agent_defaults(std::string_view agent_id) override;
  Pending<std::vector<records::ActorDirectoryRow>> get_actors_by_ids(
      std::span<const std::string> actor_ids) override;

  struct Shared;

 private:
  explicit CloudApiBackend(std::shared_ptr<Shared> shared);

  template <class T>
  static Pending<T> decode_as(Pending<quorval::transport::HttpResponse> sent) {
    auto answer = co_await std::move(sent);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return decode_response<T>(answer->body);
  }
  static Pending<void> without_body(Pending<quorval::transport::HttpResponse> sent);

  // ---- workspaces (endpoints/workspaces.cpp)
  // Every row of the team's workspace listing (of one agent when given),
  // asked 200 at a time, one page after another. A failed page fails the
  // whole listing; a cursor the listing already sent ends it.
  Pending<std::vector<records::WorkspaceRow>> list_workspaces_page(
      std::string_view team_id, std::optional<std::string_view> agent_id) const;

  // ---- session participant reads (endpoints/messages.cpp)
  // The first participant of the session whose actor id equals `actor_id`;
  // none when no participant matches or the cloud does not know the session.
  Pending<std::optional<CloudParticipantState>> fetch_participant(std::string_view session_id,
                                                                  std::string_view actor_id) const;

  // ---- gateway messages (endpoints/gateway_messages.cpp)
  // The two attachment inserts: metadata starts as {"attachments": attachments}.
  Pending<std::string> insert_gateway_message_with_attachments_impl(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::string_view kind, std::optional<std::string_view> external_message_id, JsonValue attachments);

  std::shared_ptr<Shared> shared_;
};

}  // namespace keshd::backend::cloud_api
