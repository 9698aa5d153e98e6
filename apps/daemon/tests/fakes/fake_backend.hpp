/*
 * Most overrides turn their arguments into text at once and hand them to one private coroutine,
 * which logs the call, checks for a failure meant for all operations and then looks up the answer
 * stored under the operation's name. Three lookups are coroutines of their own and read the public
 * row and default maps, with a failure member each. The call log is the only state under a lock,
 * so a test sets answers, rows and failures before the operations that use them run. A stored
 * answer stays until it is replaced, so repeated calls get the same one.
 */
#pragma once

// An in-memory team cloud for tests, implementing every Backend operation.
//
// Workspace rows per team and agent defaults answer get_workspaces_by_ids,
// get_workspaces_by_team and get_agent_defaults. Every other asynchronous
// operation answers what the test set with answer<T>(name, value),
// succeed(name) or fail(name, error), and otherwise fails with
// not_set_up(name), so a test never passes on an answer it did not choose.
// The immediate operations answer the public members below.
//
// Each asynchronous operation records "name" or "name:arg;arg;..." when it
// runs (lists joined with ",", none as "<none>", JSON compact, records in
// braces), and invalidate_cached_credential records its name, so tests can
// check what reached the cloud and in which order.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backend/backend.hpp"
#include "backend/cloud_reply.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/team.hpp"

namespace keshd::testing {

// The fake must outlive the pending results it hands out, because they read its members when they
// run. The scripted operations copy their arguments into text during the call itself, but the
// workspace and default lookups read their span or view only once they run, so the caller must
// keep that data alive until then.
class FakeBackend : public backend::Backend {
 public:
  using WorkspaceRow = backend::records::WorkspaceRow;
  using BackendError = backend::BackendError;
  // Stored answers have this exact type, and the lookup by name depends on that.
  template <class T>
  using Result = std::expected<T, BackendError>;

  // What a daemon that is not onboarded answers.
  static constexpr std::string_view kNotOnboarded =
      "daemon is not onboarded yet (no backend.toml); complete setup at /v1/setup or run `keshd init "
      "<invite-url>`";

  // Both are empty until a test sets them. The getters return the current value, so a change shows
  // at the next call.
  std::string team;
  std::string actor;
  std::optional<std::int64_t> credential_expiry;
  std::optional<bool> auth_health;
  std::optional<std::string> base_url;

  // The rows each team lists, in the cloud's order. Lookups by id search
  // every team's rows.
  std::map<std::string, std::vector<WorkspaceRow>> team_rows;
  // Keyed by agent id. An agent without an entry is not an error; see get_agent_defaults.
  std::map<std::string, backend::AgentDefaults> defaults;

  // When set, every asynchronous operation fails with it.
  std::optional<BackendError> fail_all;
  // This and the next two each fail a single lookup and are checked after fail_all, which wins
  // when both are set. They stay in force until the test resets them.
  std::optional<BackendError> fail_defaults;
  std::optional<BackendError> fail_team_listing;
  std::optional<BackendError> fail_ids;
  // Runs inside get_workspaces_by_team after the rows were taken and before
  // they are returned (once, then cleared).
  std::function<boost::asio::awaitable<void>()> during_team_listing;

  // Only the asynchronous operations fail here. The immediate ones still answer their members, so
  // team and actor read as empty strings and the optional values as unset.
  static std::shared_ptr<FakeBackend> not_onboarded() {
    auto fake = std::make_shared<FakeBackend>();
    fake->fail_all = BackendError::auth(std::string(kNotOnboarded));
    return fake;
  }

  // The error of an operation the test did not set up.
  static BackendError not_set_up(std::string_view name) {
    // The operation's name leads the message, so a failing test shows which answer is missing, for
    // example "heartbeat was not set up by the test".
    return BackendError::provider("fake_backend", std::nullopt,
                                  std::string(name) + " was not set up by the test");
  }

  // The team id is read to find the list before push_back moves the row away. Rows keep the order
  // they were added in, and adding the same id twice keeps both.
  void add_row(WorkspaceRow row) { team_rows[row.team_id].push_back(std::move(row)); }

  // Operation `name` answers `value`; T is the operation's result type.
  template <class T>
  void answer(const std::string& name, T value) {
    // The lookup matches the stored type exactly, with no conversion. T is deduced from the value,
    // so answer("auth_token", "abc") would store a const char* and not match; pass
    // std::string("abc"). An operation returning an optional needs the optional itself as the
    // value. T must be copyable, since std::any requires it and each call gets a copy.
    answers_[name] = Result<T>(std::move(value));
  }
  // An operation without a result value succeeds.
  void succeed(const std::string& name) { answers_[name] = Result<void>(); }
  // The error is stored bare, not inside a Result, so a test can fail an operation without naming
  // its result type. It replaces an earlier answer under the same name, and a later answer or
  // succeed replaces it in turn.
  void fail(const std::string& name, BackendError error) { answers_[name] = error; }

  // Returns a copy made under the lock, so the caller can go through it while operations go on
  // adding calls.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Drops the calls made during a test's setup, so a later comparison sees only what came after.
  // Answers, rows and failures are kept.
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // This and the other immediate getters ignore fail_all and leave no entry in the call log.
  std::string team_id() const override { return team; }
  std::string actor_id() const override { return actor; }
  std::optional<std::int64_t> cached_credential_expiry_epoch() const override { return credential_expiry; }
  // Only the call is noted. credential_expiry keeps its value, so a test that expects a fresh
  // credential must change it itself.
  void invalidate_cached_credential() override { record("invalidate_cached_credential"); }
  std::optional<bool> cloud_auth_health() const override { return auth_health; }
  std::optional<std::string> cloud_base_url() const override { return base_url; }

  // Searches the rows of all teams. An id that matches no row is left out of the result without an
  // error, so the answer can be shorter than the request.
  backend::Pending<std::vector<WorkspaceRow>> get_workspaces_by_ids(
      std::span<const std::string> workspace_ids) override {
    // Recorded before the failure checks, so an attempt that fails still shows in the log.
    record(call_text("get_workspaces_by_ids", {show(workspace_ids)}));
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_ids) co_return std::unexpected(*fail_ids);
    std::vector<WorkspaceRow> out;
    // The order is that of the teams by id, then of the rows in each team, not that of the
    // request. With r1 in team a and r3 in team b, asking for r3,r1 gives r1,r3.
    for (const auto& [team_id, rows] : team_rows) {
      for (const auto& row : rows) {
        // There is no break after a match, so an id asked for twice returns its row twice.
        for (const auto& id : workspace_ids)
          if (row.id == id) out.push_back(row);
      }
    }
    co_return out;
  }

  // The answer is fixed before the hook runs, which lets a test change team_rows in the middle of
  // a listing and see how the caller copes with rows that are already out of date.
  backend::Pending<std::vector<WorkspaceRow>> get_workspaces_by_team(std::string_view team_id) override {
    record(call_text("get_workspaces_by_team", {show(team_id)}));
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_team_listing) co_return std::unexpected(*fail_team_listing);
    auto it = team_rows.find(std::string(team_id));
    // A copy, so that changes made by the hook do not reach this answer. A team without rows gives
    // an empty list, not an error.
    std::vector<WorkspaceRow> rows = it == team_rows.end() ? std::vector<WorkspaceRow>{} : it->second;
    if (during_team_listing) {
      // The hook is moved into a local, which keeps it and what it captured alive until its
      // coroutine has finished.
      auto hook = std::move(during_team_listing);
      // A moved-from std::function has an unspecified state, so it is cleared explicitly. This
      // happens before the await, so a listing started by the hook itself does not run the hook
      // again.
      during_team_listing = nullptr;
      co_await hook();
    }
    co_return rows;
  }

  backend::Pending<backend::AgentDefaults> get_agent_defaults(std::string_view agent_id) override {
    record(call_text("get_agent_defaults", {show(agent_id)}));
    if (fail_all) co_return std::unexpected(*fail_all);
    if (fail_defaults) co_return std::unexpected(*fail_defaults);
    auto it = defaults.find(std::string(agent_id));
    // An unknown agent gets a record with its own id and the two other fields empty, so a test
    // need not add an entry for an agent that has no defaults.
    if (it == defaults.end())
      co_return backend::AgentDefaults{std::string(agent_id), std::nullopt, std::nullopt};
    co_return it->second;
  }

  backend::Pending<backend::CloudReply> cloud_request(backend::HttpMethod method, std::string_view path,
                                                      std::optional<backend::JsonValue> body) override {
    return scripted<backend::CloudReply>("cloud_request", {show(method), show(path), show(body)});
  }
  // With no arguments the log holds the bare name, without a colon.
  backend::Pending<std::string> auth_token() override { return scripted<std::string>("auth_token", {}); }
  backend::Pending<std::optional<backend::BootstrapMqttOverride>> fetch_bootstrap_mqtt() override {
    // The result is an optional, so an empty one is a successful answer saying there is no
    // override. It has to be set as such; an operation with no answer at all fails instead.
    return scripted<std::optional<backend::BootstrapMqttOverride>>("fetch_bootstrap_mqtt", {});
  }
  backend::Pending<backend::ManagedLlmConfig> managed_llm_config(std::string_view team_id) override {
    return scripted<backend::ManagedLlmConfig>("managed_llm_config", {show(team_id)});
  }
  backend::Pending<backend::JsonValue> team_mcp_config(std::string_view team_id) override {
    return scripted<backend::JsonValue>("team_mcp_config", {show(team_id)});
  }
  backend::Pending<backend::records::AppGitCredential> app_git_credential(std::string_view app_id) override {
    return scripted<backend::records::AppGitCredential>("app_git_credential", {show(app_id)});
  }
  backend::Pending<void> revoke_app_git_credential(std::string_view app_id,
                                                   std::int64_t deploy_key_id) override {
    // Numbers are logged in decimal: app "app-1" with key 7 gives
    // "revoke_app_git_credential:app-1;7".
    return scripted<void>("revoke_app_git_credential", {show(app_id), show(deploy_key_id)});
  }
  backend::Pending<void> install_team_mcp(std::string_view team_id, std::string_view server_id) override {
    return scripted<void>("install_team_mcp", {show(team_id), show(server_id)});
  }
  backend::Pending<void> uninstall_team_mcp(std::string_view team_id, std::string_view server_id) override {
    return scripted<void>("uninstall_team_mcp", {show(team_id), show(server_id)});
  }
  backend::Pending<std::vector<backend::records::TeamEnvSecretRow>> team_env_secrets(
      std::string_view team_id) override {
    return scripted<std::vector<backend::records::TeamEnvSecretRow>>("team_env_secrets", {show(team_id)});
  }
  backend::Pending<std::vector<backend::records::TeamSkillRow>> team_skills(
      std::string_view team_id) override {
    return scripted<std::vector<backend::records::TeamSkillRow>>("team_skills", {show(team_id)});
  }
  backend::Pending<backend::records::TeamSkillDownload> team_skill_download(std::string_view team_id,
                                                                            std::string_view slug,
                                                                            std::int64_t version) override {
    // The version is part of the logged text but not of the lookup, which goes by name alone.
    // Downloads of different skills or versions therefore all get the same answer until the test
    // sets another.
    return scripted<backend::records::TeamSkillDownload>("team_skill_download",
                                                         {show(team_id), show(slug), show(version)});
  }
  backend::Pending<backend::JsonValue> marketplace_skills(
      std::string_view team_id, const backend::records::MarketplaceSearch& search) override {
    // The search is turned into text during this call, so the reference need not stay valid until
    // the result runs.
    return scripted<backend::JsonValue>("marketplace_skills", {show(team_id), show(search)});
  }
  backend::Pending<backend::JsonValue> adopt_marketplace_skill(std::string_view team_id,
                                                               backend::JsonValue request) override {
    return scripted<backend::JsonValue>("adopt_marketplace_skill", {show(team_id), show(request)});
  }
  backend::Pending<void> record_team_skill_install(std::string_view team_id, std::string_view slug,
                                                   std::int64_t version) override {
    return scripted<void>("record_team_skill_install", {show(team_id), show(slug), show(version)});
  }
  backend::Pending<void> remove_team_skill_install(std::string_view team_id, std::string_view slug) override {
    return scripted<void>("remove_team_skill_install", {show(team_id), show(slug)});
  }
  backend::Pending<std::optional<std::string>> get_effective_default_agent(
      std::string_view team_id) override {
    // The stored type must be std::optional<std::string>; a plain std::string set as the answer is
    // reported as having another type.
    return scripted<std::optional<std::string>>("get_effective_default_agent", {show(team_id)});
  }
  backend::Pending<std::optional<std::string>> fetch_session_workspace(std::string_view session_id,
                                                                       std::string_view actor_id) override {
    return scripted<std::optional<std::string>>("fetch_session_workspace",
                                                {show(session_id), show(actor_id)});
  }
  backend::Pending<std::optional<std::string>> fetch_session_model(std::string_view session_id,
                                                                   std::string_view actor_id) override {
    return scripted<std::optional<std::string>>("fetch_session_model", {show(session_id), show(actor_id)});
  }
  backend::Pending<void> set_session_participant_workspace(std::string_view session_id,
                                                           std::string_view actor_id,
                                                           std::string_view workspace_id) override {
    return scripted<void>("set_session_participant_workspace",
                          {show(session_id), show(actor_id), show(workspace_id)});
  }
  backend::Pending<std::optional<std::string>> fetch_session_cursor(std::string_view session_id,
                                                                    std::string_view actor_id) override {
    return scripted<std::optional<std::string>>("fetch_session_cursor", {show(session_id), show(actor_id)});
  }
  backend::Pending<void> ensure_agent_types(std::span<const std::string> supported_agent_types,
                                            std::optional<std::string_view> default_agent_type) override {
    return scripted<void>("ensure_agent_types", {show(supported_agent_types), show(default_agent_type)});
  }
  backend::Pending<backend::AgentPermission> check_agent_permission(std::string_view agent_id,
                                                                    std::string_view actor_id) override {
    return scripted<backend::AgentPermission>("check_agent_permission", {show(agent_id), show(actor_id)});
  }
  backend::Pending<void> heartbeat() override { return scripted<void>("heartbeat", {}); }
  backend::Pending<std::optional<bool>> report_client_version(std::string_view device_id) override {
    // Besides failing, this can answer true, false or an empty optional, and the test has to store
    // the last as std::optional<bool> too.
    return scripted<std::optional<bool>>("report_client_version", {show(device_id)});
  }
  backend::Pending<backend::records::WorkspaceRow> upsert_workspace(
      const backend::WorkspaceUpsert& workspace) override {
    return scripted<backend::records::WorkspaceRow>("upsert_workspace", {show(workspace)});
  }
  backend::Pending<std::vector<backend::records::WorkspaceRow>> get_workspaces_by_agent(
      std::string_view team_id, std::string_view agent_id) override {
    return scripted<std::vector<backend::records::WorkspaceRow>>("get_workspaces_by_agent",
                                                                 {show(team_id), show(agent_id)});
  }
  backend::Pending<void> set_agent_default_workspace(std::string_view workspace_id) override {
    return scripted<void>("set_agent_default_workspace", {show(workspace_id)});
  }
  backend::Pending<backend::records::BackendSessionAndParticipants> fetch_session_with_participants(
      std::string_view session_id) override {
    return scripted<backend::records::BackendSessionAndParticipants>("fetch_session_with_participants",
                                                                     {show(session_id)});
  }
  backend::Pending<backend::ActorSessionPage> list_actor_session_ids(std::string_view team_id,
                                                                     std::optional<std::string_view> cursor,
                                                                     std::uint32_t limit) override {
    return scripted<backend::ActorSessionPage>("list_actor_session_ids",
                                               {show(team_id), show(cursor), show(limit)});
  }
  backend::Pending<backend::records::SessionRoster> get_session_roster(std::string_view session_id) override {
    return scripted<backend::records::SessionRoster>("get_session_roster", {show(session_id)});
  }
  backend::Pending<std::vector<backend::records::ActorDirectoryRow>> get_actors_by_ids(
      std::span<const std::string> actor_ids) override {
    return scripted<std::vector<backend::records::ActorDirectoryRow>>("get_actors_by_ids", {show(actor_ids)});
  }
  backend::Pending<std::vector<backend::records::StoredMessage>> messages_after_cursor(
      std::string_view session_id, std::optional<std::string_view> cursor) override {
    // The cursor does not filter anything: the messages come back as set, whatever position was
    // asked for.
    return scripted<std::vector<backend::records::StoredMessage>>("messages_after_cursor",
                                                                  {show(session_id), show(cursor)});
  }
  backend::Pending<void> update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                               std::string_view message_id) override {
    return scripted<void>("update_session_cursor", {show(session_id), show(actor_id), show(message_id)});
  }
  backend::Pending<void> update_participant_model(std::string_view session_id, std::string_view actor_id,
                                                  std::string_view model) override {
    return scripted<void>("update_participant_model", {show(session_id), show(actor_id), show(model)});
  }
  backend::Pending<std::string> rpc_upsert_external_actor(std::string_view team_id, std::string_view source,
                                                          std::string_view source_id,
                                                          std::string_view display_name) override {
    return scripted<std::string>("rpc_upsert_external_actor",
                                 {show(team_id), show(source), show(source_id), show(display_name)});
  }
  backend::Pending<std::optional<backend::GatewaySessionByAcp>> get_gateway_session_by_acp_id(
      std::string_view acp_session_id) override {
    return scripted<std::optional<backend::GatewaySessionByAcp>>("get_gateway_session_by_acp_id",
                                                                 {show(acp_session_id)});
  }
  backend::Pending<std::optional<std::string>> get_session_binding(std::string_view session_id) override {
    return scripted<std::optional<std::string>>("get_session_binding", {show(session_id)});
  }
  backend::Pending<bool> rpc_detach_gateway_session(std::string_view acp_session_id) override {
    // The result is a bool, so the test must use answer with true or false; succeed stores a
    // result without a value, which does not match here.
    return scripted<bool>("rpc_detach_gateway_session", {show(acp_session_id)});
  }
  backend::Pending<std::vector<backend::records::GatewaySessionRow>> rpc_list_gateway_sessions(
      std::string_view team_id, std::string_view gateway_key, std::uint32_t limit) override {
    return scripted<std::vector<backend::records::GatewaySessionRow>>(
        "rpc_list_gateway_sessions", {show(team_id), show(gateway_key), show(limit)});
  }
  backend::Pending<std::optional<std::string>> rpc_attach_gateway_session(
      std::string_view binding, std::string_view session_id) override {
    return scripted<std::optional<std::string>>("rpc_attach_gateway_session",
                                                {show(binding), show(session_id)});
  }
  backend::Pending<backend::EnsuredGatewaySession> rpc_ensure_gateway_session(
      std::string_view team_id, std::string_view binding, std::string_view title,
      std::string_view primary_agent_actor_id, std::span<const std::string> owner_member_actor_ids,
      std::span<const std::string> participant_actor_ids) override {
    // Ids inside a list are joined with a comma and the arguments with a semicolon, so owners m1
    // and m2 with no participants end the entry in ";m1,m2;".
    return scripted<backend::EnsuredGatewaySession>(
        "rpc_ensure_gateway_session",
        {show(team_id), show(binding), show(title), show(primary_agent_actor_id),
         show(owner_member_actor_ids), show(participant_actor_ids)});
  }
  backend::Pending<std::string> insert_gateway_message(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id) override {
    // A repeated external message id is not detected; each call is logged and gets the same stored
    // id back.
    return scripted<std::string>("insert_gateway_message", {show(session_id), show(sender_actor_id),
                                                            show(content), show(external_message_id)});
  }
  backend::Pending<std::string> insert_gateway_agent_reply(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id) override {
    return scripted<std::string>("insert_gateway_agent_reply", {show(session_id), show(sender_actor_id),
                                                                show(content), show(external_message_id)});
  }
  backend::Pending<std::string> insert_gateway_message_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, backend::JsonValue attachments) override {
    // Attachments come last, as compact JSON, so a test comparing text must expect the form that
    // dump() gives.
    return scripted<std::string>("insert_gateway_message_with_attachments",
                                 {show(session_id), show(sender_actor_id), show(content),
                                  show(external_message_id), show(attachments)});
  }
  backend::Pending<std::string> insert_gateway_agent_reply_with_attachments(
      std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
      std::optional<std::string_view> external_message_id, backend::JsonValue attachments) override {
    return scripted<std::string>("insert_gateway_agent_reply_with_attachments",
                                 {show(session_id), show(sender_actor_id), show(content),
                                  show(external_message_id), show(attachments)});
  }
  backend::Pending<std::string> upload_attachment_bytes(std::string_view storage_path, std::string content,
                                                        std::string_view content_type) override {
    // The content is logged whole and unchanged, so a test can compare the uploaded bytes, though
    // a semicolon in them looks like the separator.
    return scripted<std::string>("upload_attachment_bytes",
                                 {show(storage_path), show(content), show(content_type)});
  }
  backend::Pending<std::vector<std::string>> list_agent_admin_member_actor_ids(
      std::string_view agent_id) override {
    return scripted<std::vector<std::string>>("list_agent_admin_member_actor_ids", {show(agent_id)});
  }
  backend::Pending<void> verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                                       std::string_view requester_actor_id,
                                                       std::string_view request_id) override {
    return scripted<void>("verify_agent_management_grant",
                          {show(grant), show(scope), show(requester_actor_id), show(request_id)});
  }
  backend::Pending<bool> update_session_title(std::string_view session_id, std::string_view title) override {
    return scripted<bool>("update_session_title", {show(session_id), show(title)});
  }
  backend::Pending<void> upsert_session_participant(std::string_view session_id,
                                                    std::string_view actor_id) override {
    return scripted<void>("upsert_session_participant", {show(session_id), show(actor_id)});
  }
  backend::Pending<std::string> create_cron_session(std::string_view team_id,
                                                    std::string_view primary_agent_actor_id,
                                                    std::string_view title,
                                                    std::optional<std::string_view> cron_job_id) override {
    return scripted<std::string>(
        "create_cron_session", {show(team_id), show(primary_agent_actor_id), show(title), show(cron_job_id)});
  }
  backend::Pending<std::string> prepare_turn_trace_upload(const backend::TurnTraceUpload& upload) override {
    // The three trace upload operations are scripted apart from one another, and nothing here
    // requires prepare, put and complete to come in that order. A test checks the order in the
    // call log.
    return scripted<std::string>("prepare_turn_trace_upload", {show(upload)});
  }
  backend::Pending<void> put_turn_trace_blob(std::string_view url, std::string content) override {
    return scripted<void>("put_turn_trace_blob", {show(url), show(content)});
  }
  backend::Pending<void> complete_turn_trace_upload(const backend::TurnTraceUpload& upload,
                                                    backend::TurnTraceStatus status) override {
    return scripted<void>("complete_turn_trace_upload", {show(upload), show(status)});
  }
  backend::Pending<void> insert_message(std::string_view message_id, std::string_view team_id,
                                        std::string_view session_id, std::string_view sender_actor_id,
                                        std::string_view kind, std::string_view content,
                                        std::string_view metadata_json, std::string_view model,
                                        std::string_view turn_id, std::string_view reply_to_message_id,
                                        std::uint64_t sequence) override {
    // The views are copied into strings before this returns. Empty fields leave nothing between
    // their semicolons, so the position of each argument in the entry stays fixed and the sequence
    // is always last.
    return scripted<void>(
        "insert_message",
        {show(message_id), show(team_id), show(session_id), show(sender_actor_id), show(kind), show(content),
         show(metadata_json), show(model), show(turn_id), show(reply_to_message_id), show(sequence)});
  }

 private:
  // Records the call when the pending result runs, then answers what the
  // test set for `name`.
  template <class T>
  backend::Pending<T> scripted(std::string name, std::vector<std::string> args) {
    // The name and arguments are taken by value because the coroutine starts only after the
    // calling override has returned; references to that override's temporaries would be gone by
    // then. The log therefore shows the order in which operations ran, and a pending result that
    // is never awaited leaves no entry.
    record(call_text(name, args));
    // Checked after recording and before the lookup, so it hides even an answer the test has set.
    if (fail_all) co_return std::unexpected(*fail_all);
    co_return answer_for<T>(name);
  }

  // Returns a copy and leaves the stored answer in place. The error is tried first because it is
  // stored the same way for all result types, while a value has to match Result<T> exactly.
  template <class T>
  Result<T> answer_for(const std::string& name) const {
    auto it = answers_.find(name);
    if (it == answers_.end()) return std::unexpected(not_set_up(name));
    // The pointer form of any_cast gives null when the type differs, so each form can be tried
    // without an exception.
    if (const auto* error = std::any_cast<BackendError>(&it->second)) return std::unexpected(*error);
    if (const auto* value = std::any_cast<Result<T>>(&it->second)) return *value;
    // Kept apart from not_set_up: an answer exists under this name, but its type is not the
    // operation's result type, and the test has to correct the type it passed.
    return std::unexpected(BackendError::provider("fake_backend", std::nullopt,
                                                  "the answer set for " + name + " has another type"));
  }

  // Name "a" with arguments x and y gives "a:x;y", and without arguments just "a". Nothing is
  // escaped, so an argument holding a semicolon reads like two.
  static std::string call_text(const std::string& name, const std::vector<std::string>& args) {
    std::string text = name;
    for (std::size_t i = 0; i < args.size(); ++i)
      text += (i == 0 ? ":" : ";") + args[i];
    return text;
  }

  static std::string show(std::string_view text) { return std::string(text); }
  // A std::string converts equally well to a string_view and to an optional string_view, so
  // without this exact match the call would be ambiguous.
  static std::string show(const std::string& bytes) { return bytes; }
  // An empty but present text gives an empty string, which keeps it distinct from a missing one.
  static std::string show(std::optional<std::string_view> text) {
    return text ? std::string(*text) : "<none>";
  }
  static std::string show(std::span<const std::string> texts) {
    std::string joined;
    for (const auto& text : texts)
      joined += (joined.empty() ? "" : ",") + text;
    return joined;
  }
  static std::string show(std::int64_t number) { return std::to_string(number); }
  static std::string show(std::uint64_t number) { return std::to_string(number); }
  // Needed beside the 64-bit versions: a 32-bit unsigned number converts equally well to either of
  // them, and the call would be ambiguous.
  static std::string show(std::uint32_t number) { return std::to_string(number); }
  static std::string show(backend::HttpMethod method) { return std::string(backend::method_name(method)); }
  static std::string show(backend::TurnTraceStatus status) {
    return std::string(backend::status_text(status));
  }
  static std::string show(const backend::JsonValue& value) { return value.dump(); }
  static std::string show(const std::optional<backend::JsonValue>& value) {
    return value ? value->dump() : "<none>";
  }
  static std::string show(const backend::records::MarketplaceSearch& search) {
    return "{" + show(opt_view(search.q)) + "," + show(opt_view(search.category)) + "," +
           show(opt_view(search.cursor)) + "," + (search.limit ? show(*search.limit) : "<none>") + "}";
  }
  static std::string show(const backend::WorkspaceUpsert& w) {
    // The flag is written as a word, so a row with archived false ends in ",active}".
    return "{" + show(w.id) + "," + show(w.team_id) + "," + show(w.agent_id) + "," + show(w.name) + "," +
           show(w.path) + "," + show(w.slug) + "," + (w.archived ? "archived" : "active") + "}";
  }
  static std::string show(const backend::TurnTraceUpload& u) {
    return "{" + show(u.session_id) + "," + show(u.turn_id) + "," + show(u.message_id) + "," +
           show(u.sha256) + "," + show(u.size) + "}";
  }
  // The returned view points into the given string, so that string must outlive its use. The
  // callers here turn it into text within the same expression.
  static std::optional<std::string_view> opt_view(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  }

  // The entry is complete before the lock is taken, so the lock covers only the append.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  // Result<T> of the operation, or a BackendError for any result type.
  std::map<std::string, std::any> answers_;
  // Guards calls_ and nothing else. It is mutable so that calls(), which is const, can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace keshd::testing
