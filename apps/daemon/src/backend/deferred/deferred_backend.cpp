/*
 * Forwards backend operations to a client that can be installed or swapped while the daemon runs.
 * Apart from fetch_bootstrap_mqtt, the asynchronous methods pack their arguments into a callable
 * and hand it to forwarded, which finds the client, awaits the call and passes on the outcome. The
 * synchronous queries about credentials and cloud state copy the handle with inner_opt and call
 * the client at once. The handle is shared state under client_lock_, while the two ids sit in
 * write-once cells. Callables hold views and references to arguments, so callers keep those alive
 * until the pending result completes.
 */
#include "backend/deferred/deferred_backend.hpp"

#include <mutex>
#include <type_traits>
#include <utility>

#include "backend/cloud_reply.hpp"
#include "backend/records/session_roster.hpp"
#include "backend/records/team.hpp"

namespace keshd::backend::deferred {
namespace {

// Runs `call` on the client installed when this pending result first runs.
// The holder and, from then on, the client stay referenced until the result
// is complete.
template <class Call>
std::invoke_result_t<Call&, Backend&> forwarded(std::shared_ptr<const DeferredBackend> holder, Call call) {
  // Both parameters are taken by value, so the holder and the callable live in the coroutine
  // frame. References would dangle, since the forwarding methods return before this body runs.
  auto client = holder->inner();
  // A missing client becomes the pending result's own error, whatever its value type, and the
  // callable is not run. Callers meet the error when they await, not when they make the call.
  if (!client) co_return std::unexpected(std::move(client.error()));
  // A local in the coroutine frame survives suspension. If an install swaps client_ while the
  // operation waits, this reference keeps the old client from being destroyed under it.
  const std::shared_ptr<Backend> held = std::move(*client);
  // The callable stays in the frame during the await, so strings and JSON it owns outlive the
  // suspension. It is invoked once, which is what lets the mutable callables move their captures
  // out.
  co_return co_await call(*held);
}

// Uses inner_opt instead of inner, so a missing client shows as a null handle and no Auth error is
// built.
Pending<std::optional<BootstrapMqttOverride>> bootstrap_mqtt(std::shared_ptr<const DeferredBackend> holder) {
  const std::shared_ptr<Backend> client = holder->inner_opt();
  // Before onboarding there is no broker override, which is not an error.
  if (!client) co_return std::optional<BootstrapMqttOverride>();
  // Once a client exists, its errors do come through. The local handle keeps the client alive
  // across the await.
  co_return co_await client->fetch_bootstrap_mqtt();
}

}  // namespace

std::shared_ptr<DeferredBackend> DeferredBackend::create() {
  // make_shared needs a public constructor, so the constructor asks for a Private tag that outside
  // code cannot name. That keeps holders owned by a shared_ptr, without which shared_from_this in
  // the forwarding methods would throw std::bad_weak_ptr.
  return std::make_shared<DeferredBackend>(Private());
}

std::shared_ptr<DeferredBackend> DeferredBackend::claimed(std::shared_ptr<Backend> client) {
  auto holder = create();
  // The result is dropped because the holder is new and its team id was still unset. A null client
  // would be dereferenced inside install.
  holder->install(std::move(client));
  return holder;
}

bool DeferredBackend::install(std::shared_ptr<Backend> client) {
  // Both ids are read through the client before the exchange below moves the handle away. If a
  // client of team t1 is followed by one of team t2, the second install returns false and
  // team_id() still answers t1, while operations go to the new client.
  const bool set_team = team_id_.set(client->team_id());
  actor_id_.set(client->actor_id());
  std::shared_ptr<Backend> replaced;
  {
    // The exclusive lock keeps readers from copying client_ during the exchange. The reference
    // count is thread-safe, but one shared_ptr object may not be read and written at the same
    // time.
    std::unique_lock lock(client_lock_);
    replaced = std::exchange(client_, std::move(client));
  }
  // The replaced client is released after the lock: releasing the last
  // reference runs its destructor, which must not hold up readers.
  return set_team;
}

// Once true, this stays true: install is the one writer of client_, and it dereferences the client
// before storing it. A false answer may be out of date as soon as it is returned.
bool DeferredBackend::is_claimed() const {
  std::shared_lock lock(client_lock_);
  return client_ != nullptr;
}

std::expected<std::shared_ptr<Backend>, BackendError> DeferredBackend::inner() const {
  // Going through inner_opt means the lock is already released when the error and its text are
  // built.
  auto client = inner_opt();
  if (!client) return std::unexpected(BackendError::auth(std::string(kNotOnboarded)));
  return client;
}

std::shared_ptr<Backend> DeferredBackend::inner_opt() const {
  std::shared_lock lock(client_lock_);
  // The returned copy is made before the lock is destroyed, so the caller gets a reference of its
  // own that a later install cannot take away.
  return client_;
}

// Reads the cell and not the client, so client_lock_ is not needed. An unset id and an id
// installed as empty both give an empty string; is_claimed tells the two apart.
std::string DeferredBackend::team_id() const {
  return std::string(team_id_.get().value_or(""));
}

// Answers from its own cell in the same way as team_id, with a fresh string that the caller owns.
std::string DeferredBackend::actor_id() const {
  return std::string(actor_id_.get().value_or(""));
}

std::optional<std::int64_t> DeferredBackend::cached_credential_expiry_epoch() const {
  // The local handle keeps the client alive for the length of the call, with the lock already
  // free. An empty result can mean no client or a client that reports no expiry.
  auto client = inner_opt();
  return client ? client->cached_credential_expiry_epoch() : std::nullopt;
}

void DeferredBackend::invalidate_cached_credential() {
  // Reaches the client installed at this moment. A client replaced earlier is left as it is, even
  // if operations are still running on it.
  if (auto client = inner_opt()) client->invalidate_cached_credential();
}

std::optional<bool> DeferredBackend::cloud_auth_health() const {
  auto client = inner_opt();
  // Three outcomes reach the caller: true, false, or nothing. Nothing does not mean unhealthy; it
  // also covers the time before onboarding.
  return client ? client->cloud_auth_health() : std::nullopt;
}

std::optional<std::string> DeferredBackend::cloud_base_url() const {
  auto client = inner_opt();
  // Looked up again on each call, so the URL follows a newly installed client, unlike the two ids.
  return client ? client->cloud_base_url() : std::nullopt;
}

Pending<std::optional<BootstrapMqttOverride>> DeferredBackend::fetch_bootstrap_mqtt() {
  // Does not use forwarded, which would turn a missing client into the Auth error.
  return bootstrap_mqtt(shared_from_this());
}

Pending<CloudReply> DeferredBackend::cloud_request(HttpMethod method, std::string_view path,
                                                   std::optional<JsonValue> body) {
  // The body is moved twice, into the callable here and then on to the client, so a large JSON
  // value is not copied. The callable must be mutable, because moving from a capture changes it.
  return forwarded(shared_from_this(), [method, path, body = std::move(body)](Backend& client) mutable {
    return client.cloud_request(method, path, std::move(body));
  });
}

Pending<std::string> DeferredBackend::auth_token() {
  // The holder keeps no token of its own; each run asks the client, so a token cannot outlast a
  // client swap here.
  return forwarded(shared_from_this(), [](Backend& client) { return client.auth_token(); });
}

Pending<ManagedLlmConfig> DeferredBackend::managed_llm_config(std::string_view team_id) {
  // This team_id is the caller's argument, which hides the member function of the same name. The
  // holder's stored id is neither substituted nor compared.
  return forwarded(shared_from_this(),
                   [team_id](Backend& client) { return client.managed_llm_config(team_id); });
}

Pending<JsonValue> DeferredBackend::team_mcp_config(std::string_view team_id) {
  return forwarded(shared_from_this(),
                   [team_id](Backend& client) { return client.team_mcp_config(team_id); });
}

Pending<records::AppGitCredential> DeferredBackend::app_git_credential(std::string_view app_id) {
  // The view is captured as a pointer and length, so the text behind app_id must still exist when
  // the result runs, not just at this call.
  return forwarded(shared_from_this(),
                   [app_id](Backend& client) { return client.app_git_credential(app_id); });
}

Pending<void> DeferredBackend::revoke_app_git_credential(std::string_view app_id,
                                                         std::int64_t deploy_key_id) {
  // The key id is copied into the callable, while app_id still points at the caller's text.
  return forwarded(shared_from_this(), [app_id, deploy_key_id](Backend& client) {
    return client.revoke_app_git_credential(app_id, deploy_key_id);
  });
}

Pending<void> DeferredBackend::install_team_mcp(std::string_view team_id, std::string_view server_id) {
  // The holder does not order operations. An install and an uninstall that are pending together
  // run independently, so a caller that needs one first must await it before starting the other.
  return forwarded(shared_from_this(), [team_id, server_id](Backend& client) {
    return client.install_team_mcp(team_id, server_id);
  });
}

Pending<void> DeferredBackend::uninstall_team_mcp(std::string_view team_id, std::string_view server_id) {
  return forwarded(shared_from_this(), [team_id, server_id](Backend& client) {
    return client.uninstall_team_mcp(team_id, server_id);
  });
}

Pending<std::vector<records::TeamEnvSecretRow>> DeferredBackend::team_env_secrets(std::string_view team_id) {
  // The rows go straight from the client to the caller; the holder stores no copy of them.
  return forwarded(shared_from_this(),
                   [team_id](Backend& client) { return client.team_env_secrets(team_id); });
}

Pending<std::vector<records::TeamSkillRow>> DeferredBackend::team_skills(std::string_view team_id) {
  return forwarded(shared_from_this(), [team_id](Backend& client) { return client.team_skills(team_id); });
}

Pending<records::TeamSkillDownload> DeferredBackend::team_skill_download(std::string_view team_id,
                                                                         std::string_view slug,
                                                                         std::int64_t version) {
  // The version is passed on by value without a range check, so zero or a negative number reaches
  // the client unchanged.
  return forwarded(shared_from_this(), [team_id, slug, version](Backend& client) {
    return client.team_skill_download(team_id, slug, version);
  });
}

Pending<JsonValue> DeferredBackend::marketplace_skills(std::string_view team_id,
                                                       const records::MarketplaceSearch& search) {
  // Capturing a reference parameter by reference binds to the caller's object, not to this
  // function's frame. It stays valid after the return, but only while the caller keeps search
  // alive.
  return forwarded(shared_from_this(), [team_id, &search](Backend& client) {
    return client.marketplace_skills(team_id, search);
  });
}

Pending<JsonValue> DeferredBackend::adopt_marketplace_skill(std::string_view team_id, JsonValue request) {
  // The request is owned by the callable, so the caller may drop its own value at once; team_id
  // remains a view.
  return forwarded(shared_from_this(), [team_id, request = std::move(request)](Backend& client) mutable {
    return client.adopt_marketplace_skill(team_id, std::move(request));
  });
}

Pending<void> DeferredBackend::record_team_skill_install(std::string_view team_id, std::string_view slug,
                                                         std::int64_t version) {
  // The slug and the version travel together, while the removal below names the slug alone.
  return forwarded(shared_from_this(), [team_id, slug, version](Backend& client) {
    return client.record_team_skill_install(team_id, slug, version);
  });
}

Pending<void> DeferredBackend::remove_team_skill_install(std::string_view team_id, std::string_view slug) {
  return forwarded(shared_from_this(), [team_id, slug](Backend& client) {
    return client.remove_team_skill_install(team_id, slug);
  });
}

Pending<std::optional<std::string>> DeferredBackend::get_effective_default_agent(std::string_view team_id) {
  // A missing client is an error here, not an empty optional, so an empty answer comes from the
  // client itself.
  return forwarded(shared_from_this(),
                   [team_id](Backend& client) { return client.get_effective_default_agent(team_id); });
}

Pending<std::optional<std::string>> DeferredBackend::fetch_session_workspace(std::string_view session_id,
                                                                             std::string_view actor_id) {
  // The actor_id argument hides the member function of that name, so the caller's actor is asked
  // about, not the holder's own.
  return forwarded(shared_from_this(), [session_id, actor_id](Backend& client) {
    return client.fetch_session_workspace(session_id, actor_id);
  });
}

Pending<std::optional<std::string>> DeferredBackend::fetch_session_model(std::string_view session_id,
                                                                         std::string_view actor_id) {
  return forwarded(shared_from_this(), [session_id, actor_id](Backend& client) {
    return client.fetch_session_model(session_id, actor_id);
  });
}

Pending<void> DeferredBackend::set_session_participant_workspace(std::string_view session_id,
                                                                 std::string_view actor_id,
                                                                 std::string_view workspace_id) {
  // Three views of the same type sit side by side, so the compiler would accept them swapped. Keep
  // the order session, actor, workspace in the signature, the capture list and the call.
  return forwarded(shared_from_this(), [session_id, actor_id, workspace_id](Backend& client) {
    return client.set_session_participant_workspace(session_id, actor_id, workspace_id);
  });
}

Pending<std::optional<std::string>> DeferredBackend::fetch_session_cursor(std::string_view session_id,
                                                                          std::string_view actor_id) {
  return forwarded(shared_from_this(), [session_id, actor_id](Backend& client) {
    return client.fetch_session_cursor(session_id, actor_id);
  });
}

Pending<void> DeferredBackend::ensure_agent_types(std::span<const std::string> supported_agent_types,
                                                  std::optional<std::string_view> default_agent_type) {
  // Copying the span copies a pointer and a count, not the strings. The array and its strings must
  // outlive the result, and so must the text of a default type if one is given.
  return forwarded(shared_from_this(), [supported_agent_types, default_agent_type](Backend& client) {
    return client.ensure_agent_types(supported_agent_types, default_agent_type);
  });
}

Pending<AgentPermission> DeferredBackend::check_agent_permission(std::string_view agent_id,
                                                                 std::string_view actor_id) {
  // Before onboarding the caller receives an error and no AgentPermission value, so the holder
  // itself neither grants nor denies.
  return forwarded(shared_from_this(), [agent_id, actor_id](Backend& client) {
    return client.check_agent_permission(agent_id, actor_id);
  });
}

Pending<void> DeferredBackend::heartbeat() {
  // Before onboarding this fails like other forwarded operations, so a periodic caller should
  // expect the Auth error until a client is installed.
  return forwarded(shared_from_this(), [](Backend& client) { return client.heartbeat(); });
}

Pending<std::optional<bool>> DeferredBackend::report_client_version(std::string_view device_id) {
  return forwarded(shared_from_this(),
                   [device_id](Backend& client) { return client.report_client_version(device_id); });
}

Pending<records::WorkspaceRow> DeferredBackend::upsert_workspace(const WorkspaceUpsert& workspace) {
  // The workspace is held by reference. Passing a temporary works when the call is awaited in the
  // same full expression, but not when the pending result is stored for later.
  return forwarded(shared_from_this(),
                   [&workspace](Backend& client) { return client.upsert_workspace(workspace); });
}

Pending<std::vector<records::WorkspaceRow>> DeferredBackend::get_workspaces_by_ids(
    std::span<const std::string> workspace_ids) {
  // An empty span is forwarded like any other; there is no shortcut here that answers with an
  // empty list.
  return forwarded(shared_from_this(),
                   [workspace_ids](Backend& client) { return client.get_workspaces_by_ids(workspace_ids); });
}

Pending<std::vector<records::WorkspaceRow>> DeferredBackend::get_workspaces_by_team(
    std::string_view team_id) {
  return forwarded(shared_from_this(),
                   [team_id](Backend& client) { return client.get_workspaces_by_team(team_id); });
}

Pending<std::vector<records::WorkspaceRow>> DeferredBackend::get_workspaces_by_agent(
    std::string_view team_id, std::string_view agent_id) {
  return forwarded(shared_from_this(), [team_id, agent_id](Backend& client) {
    return client.get_workspaces_by_agent(team_id, agent_id);
  });
}

Pending<void> DeferredBackend::set_agent_default_workspace(std::string_view workspace_id) {
  // No agent is named in this call, and the holder does not add its own actor_id.
  return forwarded(shared_from_this(), [workspace_id](Backend& client) {
    return client.set_agent_default_workspace(workspace_id);
  });
}

Pending<AgentDefaults> DeferredBackend::get_agent_defaults(std::string_view agent_id) {
  return forwarded(shared_from_this(),
                   [agent_id](Backend& client) { return client.get_agent_defaults(agent_id); });
}

Pending<records::BackendSessionAndParticipants> DeferredBackend::fetch_session_with_participants(
    std::string_view session_id) {
  return forwarded(shared_from_this(), [session_id](Backend& client) {
    return client.fetch_session_with_participants(session_id);
  });
}

Pending<ActorSessionPage> DeferredBackend::list_actor_session_ids(std::string_view team_id,
                                                                  std::optional<std::string_view> cursor,
                                                                  std::uint32_t limit) {
  // One call fetches one page. The holder neither follows the cursor nor limits the page size; an
  // absent cursor reaches the client as absent, not as an empty string.
  return forwarded(shared_from_this(), [team_id, cursor, limit](Backend& client) {
    return client.list_actor_session_ids(team_id, cursor, limit);
  });
}

Pending<records::SessionRoster> DeferredBackend::get_session_roster(std::string_view session_id) {
  return forwarded(shared_from_this(),
                   [session_id](Backend& client) { return client.get_session_roster(session_id); });
}

Pending<std::vector<records::ActorDirectoryRow>> DeferredBackend::get_actors_by_ids(
    std::span<const std::string> actor_ids) {
  return forwarded(shared_from_this(),
                   [actor_ids](Backend& client) { return client.get_actors_by_ids(actor_ids); });
}

Pending<std::vector<records::StoredMessage>> DeferredBackend::messages_after_cursor(
    std::string_view session_id, std::optional<std::string_view> cursor) {
  // The optional wraps a view, so a present cursor still points at the caller's text and needs the
  // same lifetime as session_id.
  return forwarded(shared_from_this(), [session_id, cursor](Backend& client) {
    return client.messages_after_cursor(session_id, cursor);
  });
}

Pending<void> DeferredBackend::update_session_cursor(std::string_view session_id, std::string_view actor_id,
                                                     std::string_view message_id) {
  // The message id is forwarded without being compared with an earlier cursor, so moving backwards
  // is not stopped here.
  return forwarded(shared_from_this(), [session_id, actor_id, message_id](Backend& client) {
    return client.update_session_cursor(session_id, actor_id, message_id);
  });
}

Pending<void> DeferredBackend::update_participant_model(std::string_view session_id,
                                                        std::string_view actor_id, std::string_view model) {
  return forwarded(shared_from_this(), [session_id, actor_id, model](Backend& client) {
    return client.update_participant_model(session_id, actor_id, model);
  });
}

Pending<std::string> DeferredBackend::rpc_upsert_external_actor(std::string_view team_id,
                                                                std::string_view source,
                                                                std::string_view source_id,
                                                                std::string_view display_name) {
  // Four neighbouring views make a swapped source and source_id compile without complaint; the
  // order must match the client's signature.
  return forwarded(shared_from_this(), [team_id, source, source_id, display_name](Backend& client) {
    return client.rpc_upsert_external_actor(team_id, source, source_id, display_name);
  });
}

Pending<std::optional<GatewaySessionByAcp>> DeferredBackend::get_gateway_session_by_acp_id(
    std::string_view acp_session_id) {
  return forwarded(shared_from_this(), [acp_session_id](Backend& client) {
    return client.get_gateway_session_by_acp_id(acp_session_id);
  });
}

Pending<std::optional<std::string>> DeferredBackend::get_session_binding(std::string_view session_id) {
  return forwarded(shared_from_this(),
                   [session_id](Backend& client) { return client.get_session_binding(session_id); });
}

Pending<bool> DeferredBackend::rpc_detach_gateway_session(std::string_view acp_session_id) {
  // The bool is the client's answer. A missing client yields an error instead of false.
  return forwarded(shared_from_this(), [acp_session_id](Backend& client) {
    return client.rpc_detach_gateway_session(acp_session_id);
  });
}

Pending<std::vector<records::GatewaySessionRow>> DeferredBackend::rpc_list_gateway_sessions(
    std::string_view team_id, std::string_view gateway_key, std::uint32_t limit) {
  return forwarded(shared_from_this(), [team_id, gateway_key, limit](Backend& client) {
    return client.rpc_list_gateway_sessions(team_id, gateway_key, limit);
  });
}

Pending<std::optional<std::string>> DeferredBackend::rpc_attach_gateway_session(std::string_view binding,
                                                                                std::string_view session_id) {
  // An empty optional is a successful answer from the client and differs from a failed result, so
  // callers have both to check.
  return forwarded(shared_from_this(), [binding, session_id](Backend& client) {
    return client.rpc_attach_gateway_session(binding, session_id);
  });
}

Pending<EnsuredGatewaySession> DeferredBackend::rpc_ensure_gateway_session(
    std::string_view team_id, std::string_view binding, std::string_view title,
    std::string_view primary_agent_actor_id, std::span<const std::string> owner_member_actor_ids,
    std::span<const std::string> participant_actor_ids) {
  // The owner and participant lists have the same span type and are passed by position, so a swap
  // would go unnoticed by the compiler. Both arrays must stay unchanged and alive until the result
  // completes.
  return forwarded(shared_from_this(), [team_id, binding, title, primary_agent_actor_id,
                                        owner_member_actor_ids, participant_actor_ids](Backend& client) {
    return client.rpc_ensure_gateway_session(team_id, binding, title, primary_agent_actor_id,
                                             owner_member_actor_ids, participant_actor_ids);
  });
}

Pending<std::string> DeferredBackend::insert_gateway_message(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id) {
  return forwarded(
      shared_from_this(), [session_id, sender_actor_id, content, external_message_id](Backend& client) {
        return client.insert_gateway_message(session_id, sender_actor_id, content, external_message_id);
      });
}

Pending<std::string> DeferredBackend::insert_gateway_agent_reply(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id) {
  return forwarded(
      shared_from_this(), [session_id, sender_actor_id, content, external_message_id](Backend& client) {
        return client.insert_gateway_agent_reply(session_id, sender_actor_id, content, external_message_id);
      });
}

Pending<std::string> DeferredBackend::insert_gateway_message_with_attachments(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id, JsonValue attachments) {
  // Only the attachments are owned by the callable; the ids and the content are still views of the
  // caller's text. Moving the JSON out is fine because the callable runs once.
  return forwarded(shared_from_this(), [session_id, sender_actor_id, content, external_message_id,
                                        attachments = std::move(attachments)](Backend& client) mutable {
    return client.insert_gateway_message_with_attachments(session_id, sender_actor_id, content,
                                                          external_message_id, std::move(attachments));
  });
}

Pending<std::string> DeferredBackend::insert_gateway_agent_reply_with_attachments(
    std::string_view session_id, std::string_view sender_actor_id, std::string_view content,
    std::optional<std::string_view> external_message_id, JsonValue attachments) {
  return forwarded(shared_from_this(), [session_id, sender_actor_id, content, external_message_id,
                                        attachments = std::move(attachments)](Backend& client) mutable {
    return client.insert_gateway_agent_reply_with_attachments(session_id, sender_actor_id, content,
                                                              external_message_id, std::move(attachments));
  });
}

Pending<std::string> DeferredBackend::upload_attachment_bytes(std::string_view storage_path,
                                                              std::string content,
                                                              std::string_view content_type) {
  return forwarded(shared_from_this(),
                   [storage_path, content = std::move(content), content_type](Backend& client) mutable {
                     return client.upload_attachment_bytes(storage_path, std::move(content), content_type);
                   });
}

Pending<std::vector<std::string>> DeferredBackend::list_agent_admin_member_actor_ids(
    std::string_view agent_id) {
  return forwarded(shared_from_this(), [agent_id](Backend& client) {
    return client.list_agent_admin_member_actor_ids(agent_id);
  });
}

Pending<void> DeferredBackend::verify_agent_management_grant(std::string_view grant, std::string_view scope,
                                                             std::string_view requester_actor_id,
                                                             std::string_view request_id) {
  // Passes the client's verdict back as success or error. Without a client it fails, so a missing
  // client cannot pass for a verified grant.
  return forwarded(shared_from_this(), [grant, scope, requester_actor_id, request_id](Backend& client) {
    return client.verify_agent_management_grant(grant, scope, requester_actor_id, request_id);
  });
}

Pending<bool> DeferredBackend::update_session_title(std::string_view session_id, std::string_view title) {
  return forwarded(shared_from_this(), [session_id, title](Backend& client) {
    return client.update_session_title(session_id, title);
  });
}

Pending<void> DeferredBackend::upsert_session_participant(std::string_view session_id,
                                                          std::string_view actor_id) {
  return forwarded(shared_from_this(), [session_id, actor_id](Backend& client) {
    return client.upsert_session_participant(session_id, actor_id);
  });
}

Pending<std::string> DeferredBackend::create_cron_session(std::string_view team_id,
                                                          std::string_view primary_agent_actor_id,
                                                          std::string_view title,
                                                          std::optional<std::string_view> cron_job_id) {
  // The callable keeps the job id optional, so a session without a job reaches the client as such
  // and not as an empty id.
  return forwarded(shared_from_this(),
                   [team_id, primary_agent_actor_id, title, cron_job_id](Backend& client) {
                     return client.create_cron_session(team_id, primary_agent_actor_id, title, cron_job_id);
                   });
}

Pending<std::string> DeferredBackend::prepare_turn_trace_upload(const TurnTraceUpload& upload) {
  // Each trace operation looks up the client for itself. If an install falls between two of them,
  // they run on different clients, even though the caller passes the same upload.
  return forwarded(shared_from_this(),
                   [&upload](Backend& client) { return client.prepare_turn_trace_upload(upload); });
}

Pending<void> DeferredBackend::put_turn_trace_blob(std::string_view url, std::string content) {
  // The blob is owned by the callable, but url is a view. A URL string taken from an earlier
  // result must be kept until this one completes.
  return forwarded(shared_from_this(), [url, content = std::move(content)](Backend& client) mutable {
    return client.put_turn_trace_blob(url, std::move(content));
  });
}

Pending<void> DeferredBackend::complete_turn_trace_upload(const TurnTraceUpload& upload,
                                                          TurnTraceStatus status) {
  // The upload is again held by reference and must outlive this result too, while the status is
  // copied.
  return forwarded(shared_from_this(), [&upload, status](Backend& client) {
    return client.complete_turn_trace_upload(upload, status);
  });
}

Pending<void> DeferredBackend::insert_message(std::string_view message_id, std::string_view team_id,
                                              std::string_view session_id, std::string_view sender_actor_id,
                                              std::string_view kind, std::string_view content,
                                              std::string_view metadata_json, std::string_view model,
                                              std::string_view turn_id, std::string_view reply_to_message_id,
                                              std::uint64_t sequence) {
  return forwarded(
      shared_from_this(), [message_id, team_id, session_id, sender_actor_id, kind, content, metadata_json,
                           model, turn_id, reply_to_message_id, sequence](Backend& client) {
        return client.insert_message(message_id, team_id, session_id, sender_actor_id, kind, content,
                                     metadata_json, model, turn_id, reply_to_message_id, sequence);
      });
}

}  // namespace keshd::backend::deferred
