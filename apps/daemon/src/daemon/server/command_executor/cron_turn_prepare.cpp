/*
 * Turns one scheduled prompt request into a pair of sessions, a user message recorded in the
 * session and the text the agent will receive. prepare_cron_turn drives the work and returns at
 * the first error, so the message is recorded and the reply token registered only after the
 * sessions exist. make_pair runs only when the cache has no pair for the session key and stores
 * its result there, which lets later turns of that key continue in the same two sessions. The
 * runtime manager is locked in short scopes, once for each need, and not across the whole
 * preparation.
 */
#include "daemon/server/command_executor/cron_turn_prepare.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "runtime/local_agent_type.hpp"
#include "runtime/models/catalog_rules.hpp"
#include "runtime/models/permission_policy.hpp"
#include "runtime/start_request.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::command_executor {
namespace {

namespace asio = boost::asio;
using runtime::models::PermissionPolicy;

constexpr std::string_view kLogTarget = "keshd::daemon::server::cron";

// Wraps the text so that a coroutine here can return it whatever its success type is, a session
// pair or a prepared turn.
std::unexpected<std::string> failure(std::string text) {
  return std::unexpected(std::move(text));
}

// Runtimes plus agent hosts: a cron turn needs something that can run it.
asio::awaitable<std::size_t> agent_count(runtime::SharedRuntimeManager& runtimes) {
  // An empty result of the lock counts as zero agents, so the caller reports it like a manager
  // that has none.
  std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await runtimes.lock();
  if (!manager) co_return 0;
  std::size_t count = (*manager)->runtimes().size();
  // Hosts are added to the runtimes: 0 runtimes and 2 hosts give 2, enough to go on. The backend's
  // lock is taken while the manager's is still held, so code that needs both must keep this order
  // or risk a deadlock.
  if (const auto& shared = (*manager)->agent_backend()) {
    if (auto backend = co_await shared->lock()) count += (*backend)->host_count();
  }
  co_return count;
}

// Builds the cloud session first and the agent session second, because the runtime attachment
// carries the cloud session's id. The pair reaches the cache only at the end, so after an error
// the next turn of this key finds no pair and comes through here again.
asio::awaitable<std::expected<keshd::cron::CronSessionPair, std::string>> make_pair(
    const PromptAwaitPayload& payload, const std::string& team_id, runtime::ExecutionContext context,
    CronTurnServices& services) {
  // Tested before a prepared session is taken or a new one created, so a daemon with no agent uses
  // up neither.
  if (co_await agent_count(*services.runtimes) == 0) co_return failure("no local agent runtime");

  std::string cloud_session_id;
  if (auto prepared = services.cache.take_prepared(payload.session_key)) {
    cloud_session_id = std::move(*prepared);
  } else {
    auto created =
        co_await services.create_cron_cloud_session(team_id, payload.session_key, payload.job_name);
    if (!created) co_return failure(std::move(created.error()));
    cloud_session_id = std::move(*created);
  }

  // Only pi runs here; a request for another agent is rerouted (and logged).
  if (payload.agent_type) {
    // A name that agent_type_from_name does not know is passed over and does not fail the turn.
    // The resolved type is discarded on purpose: the binding below uses the type the manager
    // itself reports.
    if (auto requested = runtime_lifecycle::agent_type_from_name(*payload.agent_type))
      (void)runtime::resolve_local_agent_type(*requested);
  }

  // Copied out now because the context is moved into the start request below, while the id is
  // still needed for seating and for the binding.
  const std::string workspace_id = context.workspace ? context.workspace->workspace_id : std::string{};
  runtime::GatewaySessionStart start{
      .logical_session_id = "cron://" + payload.session_key,
      .cloud_session_id = cloud_session_id,
      .worktree = context.worktree.empty() ? std::nullopt : std::optional(context.worktree),
      .context = std::move(context),
      .workspace_id = workspace_id,
      .model = std::nullopt,
  };
  // The pair holds provider first, then model. Without an override the model stays unset in the
  // start request.
  if (payload.model_override)
    start.model =
        runtime::models::resolve_initial_model(payload.model_override->first, payload.model_override->second);
  std::string acp_session_id;
  kesh::AgentType agent_type{};
  {
    // This scope drops the manager's lock before the backend call further down. The agent type is
    // read under the same lock as the attachment, so both come from one state of the manager. The
    // lock can come back empty even though agents were counted above, hence the second test.
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await services.runtimes->lock();
    if (!manager) co_return failure("no local agent runtime");
    auto attached = co_await (*manager)->create_gateway_session_with_model(std::move(start));
    if (!attached) co_return failure(attached.error().message());
    acp_session_id = std::move(attached->acp_session_id);
    agent_type = (*manager)->local_agent_type();
  }

  if (!workspace_id.empty() && services.backend) {
    const std::string actor_id = services.backend->actor_id();
    auto seated = co_await services.backend->set_session_participant_workspace(cloud_session_id, actor_id,
                                                                               workspace_id);
    if (!seated)
      log::warn(
          kLogTarget,
          fmt::format("cron: seating the agent on the job's workspace failed: {}", seated.error().message()),
          {{"session_id", cloud_session_id}, {"workspace_id", workspace_id}});
  }
  // Runs even when seating failed or the workspace id is empty, so the binding does not depend on
  // the backend.
  if (services.upsert_session_binding)
    services.upsert_session_binding(cloud_session_id, workspace_id, agent_type, acp_session_id);

  log::debug(kLogTarget, "cron: created cloud session + spawned ACP runtime",
             {{"session_key", payload.session_key},
              {"remote_session_id", cloud_session_id},
              {"acp_session_id", acp_session_id}});
  keshd::cron::CronSessionPair pair{.cloud_session_id = std::move(cloud_session_id),
                                    .acp_session_id = std::move(acp_session_id)};
  // The pair is passed on without a move because it is returned right after. Storing it earlier
  // would let a later turn reuse a pair whose agent session was not attached.
  services.cache.insert_pair(payload.session_key, pair);
  co_return pair;
}

// The job's message as the user's prompt in the session, sent by the
// agent's first admin (the agent itself when it has none) and mentioning it.
asio::awaitable<void> persist_cron_user_prompt(const std::string& session_id, const std::string& message,
                                               const std::string& model, CronTurnServices& services) {
  // An unset callback and a null result are treated alike.
  collab::SessionManager* sessions = services.session_manager ? services.session_manager() : nullptr;
  if (sessions == nullptr) {
    log::warn(kLogTarget, "cron: SessionManager unavailable; user prompt not persisted",
              {{"session_id", session_id}});
    co_return;
  }
  // The agent's own id serves twice, as the mentioned actor and as the default sender. The session
  // manager supplies it when there is no backend.
  const std::string actor_id = services.backend ? services.backend->actor_id() : sessions->actor_id();
  std::string sender = actor_id;
  if (services.backend) {
    // A failed lookup and an empty list have the same effect: the sender stays the agent itself.
    auto admins = co_await services.backend->list_agent_admin_member_actor_ids(actor_id);
    if (admins && !admins->empty()) sender = admins->front();
  }
  nlohmann::ordered_json metadata;
  metadata["mention_actor_ids"] = nlohmann::ordered_json::array({actor_id});

  // The replace handler makes dump put U+FFFD in place of invalid UTF-8, where the default handler
  // would throw out of the coroutine.
  collab::EmittedMessage emitted{
      .session_id = session_id,
      .sender_actor_id = sender,
      .kind = quorval::MessageKind::TEXT,
      .content = message,
      .metadata_json = metadata.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
      .model = model,
  };
  const collab::EmitFlags flags{.claim_own = true, .store_locally = true, .store_in_cloud = true};
  collab::CloudPersist persisted =
      co_await sessions->emit_session_message(std::move(emitted), flags, services.backend);
  // The outcome is only logged and the function returns nothing, so the turn goes ahead either
  // way. The log carries the size of the message, not its text.
  if (persisted.kind == collab::CloudPersist::Kind::Persisted) {
    log::info(kLogTarget, "cron: persisted user prompt to session TOML and cloud",
              {{"session_id", session_id},
               {"bytes", std::to_string(message.size())},
               {"sender_actor_id", sender},
               {"mention_actor_id", actor_id}});
  } else {
    log::warn(kLogTarget, "cron: persisting the user prompt failed", {{"session_id", session_id}});
  }
}

}  // namespace

// Token and message are arguments, not part of the format string, so braces inside a job's message
// come through unchanged.
std::string cron_turn_prompt(const std::string& token, const std::string& message) {
  return fmt::format(
      "[SYSTEM] Reply token for this run: {}\nPass it as `reply_token` to the `send_channel_message` tool, "
      "together with an explicit `target` and `channel`, to deliver a message or file to a chat.\n\n{}",
      token, message);
}

asio::awaitable<std::expected<PreparedCronTurn, std::string>> prepare_cron_turn(
    quorval::records::JsonValue request, CronTurnServices& services) {
  auto parsed = parse_prompt_await_payload(request);
  if (!parsed) co_return failure(std::move(parsed.error()));
  // Refers into `parsed`, which lives in the coroutine frame, so it stays valid across every await
  // below.
  const PromptAwaitPayload& payload = *parsed;

  std::optional<std::string_view> mode;
  if (payload.permission_mode) mode = text::trim(*payload.permission_mode);
  const PermissionPolicy policy =
      runtime::models::permission_policy_from_wire(mode, PermissionPolicy::FullAccess);

  auto context =
      co_await services.assemble_execution_context(payload.workspace_root, payload.working_directory, policy);
  if (!context) co_return failure(std::move(context.error()));

  // Trimmed first, so an id of blanks counts as none. The test comes before the cache lookup and
  // therefore applies to keys with a cached pair too.
  const std::string team_id = std::string(text::trim(services.team_id()));
  if (team_id.empty()) co_return failure("daemon has no team_id; run `keshd init` first");

  // On a hit the context assembled above goes unused, though an error in assembling it has already
  // ended the turn.
  std::optional<keshd::cron::CronSessionPair> pair = services.cache.get_pair(payload.session_key);
  if (!pair) {
    auto made = co_await make_pair(payload, team_id, std::move(*context), services);
    if (!made) co_return failure(std::move(made.error()));
    pair = std::move(*made);
  }

  // Looked up on each turn, also for a reused pair. An agent session the manager does not know is
  // asked for with an empty id, and if the lock comes back empty the recorded message carries an
  // empty model.
  std::string model;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await services.runtimes->lock();
    if (manager) {
      const std::string agent_id = (*manager)->agent_id_by_acp_session(pair->acp_session_id).value_or("");
      model = (*manager)->agent_state().model_or_default(agent_id);
    }
  }
  // Records the bare message and not the agent's prompt, which keeps the reply token out of the
  // session's history.
  co_await persist_cron_user_prompt(pair->cloud_session_id, payload.message, model, services);

  // Registered after the last step that can return an error, so a refused turn leaves no token
  // behind. The binding is the same string make_pair uses as the logical session id.
  const std::string token = services.register_reply_token("cron://" + payload.session_key);
  co_return PreparedCronTurn{.session_id = pair->cloud_session_id,
                             .acp_session_id = pair->acp_session_id,
                             .prompt = cron_turn_prompt(token, payload.message),
                             .timeout_secs = payload.timeout_secs,
                             .idle_timeout_secs = payload.idle_timeout_secs};
}

}  // namespace keshd::daemon::server::command_executor

#pragma GCC diagnostic pop
