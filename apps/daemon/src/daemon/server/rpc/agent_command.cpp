/*
 * Carries out the agent commands that arrive in runtime envelopes: prompts, permission and
 * question answers, and starting and stopping agents. handle_agent_command copies the sender's
 * details into an Origin, checks the role and passes the payload to one handler. The handlers
 * share the runtime manager and the permission manager. They take the manager's lock in short
 * scopes and release it before they publish, so anything read in one scope may have changed by the
 * next. Outcomes go out as session events or runtime state, or in some cases only to the log.
 */
#include "daemon/server/rpc/agent_command.hpp"

#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "core/log.hpp"
#include "runtime/local_agent_type.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::rpc {
namespace {

namespace asio = boost::asio;
using runtime_lifecycle::Role;

constexpr std::string_view kLogTarget = "keshd::daemon::server::rpc";

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

// The lock wait ends without the lock only when the waiting task is
// cancelled, as at shutdown.
KeshError lock_abandoned() {
  return KeshError::agent("runtime manager lock wait cancelled");
}

// The resolver is the peer id of whoever sent the command.
kesh::SessionEvent permission_resolved(std::string request_id, std::string resolved_by, bool granted) {
  kesh::PermissionResolved resolved;
  resolved.request_id = std::move(request_id);
  resolved.resolved_by_peer_id = std::move(resolved_by);
  resolved.granted = granted;
  kesh::SessionEvent event;
  event.event = kesh::SessionEvent::PermissionResolved{std::move(resolved)};
  return event;
}

// Decides which commands get a real role lookup. A command missing from this list is judged as
// sent by a member, whoever sent it.
bool owner_only(const kesh::AcpCommand::Command& command) {
  return std::holds_alternative<kesh::AcpCommand::StartAgent>(command) ||
         std::holds_alternative<kesh::AcpCommand::StopAgent>(command);
}

// A number outside the enumeration is read as Unknown.
kesh::AgentType known_agent_type(kesh::AgentType value) {
  // An enum read from the wire can hold a number with no enumerator. The test runs from 0 to the
  // Cursor value, so an agent type numbered above Cursor needs this upper bound moved, or it is
  // read as Unknown.
  const auto number = static_cast<std::int32_t>(value);
  if (number < 0 || number > static_cast<std::int32_t>(kesh::AgentType::AGENT_TYPE_CURSOR))
    return kesh::AgentType::AGENT_TYPE_UNKNOWN;
  return value;
}

}  // namespace

// The two managers are held by reference and must outlive this object; the neighbours are moved in
// and owned.
AgentCommands::AgentCommands(runtime::SharedRuntimeManager& runtimes, collab::PermissionManager& permissions,
                             AgentCommandNeighbours neighbours)
    : runtimes_(runtimes), permissions_(permissions), neighbours_(std::move(neighbours)) {}

asio::awaitable<void> AgentCommands::handle_agent_command(kesh::RuntimeCommandEnvelope envelope,
                                                          std::string agent_id) {
  // Lives in this frame until the chosen handler ends, which is why the handlers can take it by
  // reference. The reply actor falls back to the envelope's actor when no reply address is given,
  // and it is used here for log lines only.
  Origin origin{
      .agent_id = std::move(agent_id),
      .peer_id = envelope.peer_id,
      .command_id = envelope.command_id,
      .sender = envelope.sender_actor_id,
      .reply_actor = envelope.reply_to_actor_id.empty() ? envelope.actor_id : envelope.reply_to_actor_id,
  };
  // Both levels can be empty: an envelope without a command, and a command without a chosen kind.
  // Either is dropped without a reply, and the dereferences below rely on this check.
  if (!envelope.acp_command || !envelope.acp_command->command) co_return;
  kesh::AcpCommand command = std::move(*envelope.acp_command);

  // Only the owner-only commands cost a cloud round trip.
  Role role = Role::Member;
  if (owner_only(*command.command)) role = co_await neighbours_.resolve_role(origin.sender);
  // For commands outside owner_only the first argument is true even when the owner sent them. If
  // the check came to refuse members another command, the owner would be refused too until
  // owner_only lists it.
  if (std::optional<std::string> refusal =
          collab::PermissionManager::check_command_permission(role == Role::Member, command)) {
    // A refusal ends in the log: no event goes back to the sender.
    log::warn(kLogTarget, "command rejected; legacy collab NACK no longer published",
              {{"peer_id", origin.peer_id},
               {"reply_actor_id", origin.reply_actor},
               {"command_id", origin.command_id},
               {"reason", *refusal}});
    co_return;
  }

  // Refers into the local command, so each handler can move its payload out without a copy. Just
  // one alternative is held, so one branch runs at most.
  auto& chosen = *command.command;
  if (auto* prompt = std::get_if<kesh::AcpCommand::SendPrompt>(&chosen))
    co_await send_prompt(origin, std::move(prompt->value));
  else if (auto* grant = std::get_if<kesh::AcpCommand::GrantPermission>(&chosen))
    co_await grant_permission(origin, std::move(grant->value));
  else if (auto* deny = std::get_if<kesh::AcpCommand::DenyPermission>(&chosen))
    co_await deny_permission(origin, std::move(deny->value));
  else if (auto* answer = std::get_if<kesh::AcpCommand::AnswerQuestion>(&chosen))
    co_await answer_question(origin, std::move(answer->value));
  else if (auto* start = std::get_if<kesh::AcpCommand::StartAgent>(&chosen))
    co_await start_agent(origin, std::move(start->value));
  else if (std::holds_alternative<kesh::AcpCommand::StopAgent>(chosen))
    co_await stop_agent(origin);
  else
    log::debug(kLogTarget, "agent command not carried out on this daemon; dropped",
               {{"agent_id", origin.agent_id}, {"command_id", origin.command_id}});
}

// Works in steps: make sure there is a runtime, refuse when the agent is busy, switch the model if
// asked, send, then mark the agent active and announce it. Each step takes the lock anew, because
// the resume needs the same lock itself and the publishing should not hold up other users of the
// manager.
asio::awaitable<void> AgentCommands::send_prompt(const Origin& origin, kesh::AcpSendPrompt prompt) {
  bool has_runtime = false;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    // Just the presence of the handle is kept, since the pointer must not be used after the lock
    // is released.
    if (locked) has_runtime = (*locked)->get_handle(origin.agent_id) != nullptr;
  }
  // A false result means resume_for_prompt has already published the rejection, so there is
  // nothing to add here.
  if (!has_runtime && !co_await resume_for_prompt(origin)) co_return;

  // Stays empty when the lock or the handle is missing. The prompt then goes on to the send, whose
  // error becomes the rejection.
  std::optional<std::string> busy;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked) {
      if (const runtime::RuntimeHandle* handle = (*locked)->get_handle(origin.agent_id))
        busy = collab::PermissionManager::check_agent_busy(
            handle->status == kesh::AgentStatus::AGENT_STATUS_ACTIVE ? collab::AgentState::Busy
                                                                     : collab::AgentState::Idle);
    }
  }
  if (busy) {
    co_await reject_prompt(origin, std::move(*busy));
    co_return;
  }

  // An empty model id means the prompt asks for no particular model, and the whole step is
  // skipped.
  if (!prompt.model_id.empty()) {
    std::string recorded;
    {
      std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
      // No recorded model reads as an empty string, which differs from any requested id. With
      // nothing recorded, a request for "m1" is sent to the runtime; with "m1" recorded, no call
      // is made.
      if (locked) recorded = (*locked)->agent_state().model(origin.agent_id).value_or(std::string{});
    }
    bool changed = false;
    if (recorded != prompt.model_id) {
      // Starts out as the lock error, so a wait that ends without the lock takes the same failure
      // path as a failed call. The other handlers prepare their results in the same way.
      std::expected<void, KeshError> switched = std::unexpected(lock_abandoned());
      {
        std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
        if (locked) {
          switched = co_await (*locked)->send_set_model(origin.agent_id, prompt.model_id);
          // The model is recorded after the runtime has accepted it and under the same lock, so
          // the record does not name a model that was refused and no other holder of the lock gets
          // in between.
          if (switched) {
            (*locked)->set_current_model(co_await asio::this_coro::executor, origin.agent_id,
                                         prompt.model_id);
            changed = true;
          }
        }
      }
      // The prompt goes out with the model the runtime has.
      if (!switched)
        log::warn(kLogTarget, "send_set_model failed: " + switched.error().message(),
                  {{"agent_id", origin.agent_id}, {"model_id", prompt.model_id}});
    }
    // Published once the lock is released, and only after a real switch. A failed switch does not
    // stop the prompt.
    if (changed) co_await neighbours_.publish_runtime_state_by_id(origin.agent_id);
  }

  // An empty sender is passed on as no requester rather than as an empty name.
  std::optional<std::string> requester;
  if (!origin.sender.empty()) requester = origin.sender;
  std::expected<std::vector<std::string>, KeshError> sent = std::unexpected(lock_abandoned());
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked)
      sent = co_await (*locked)->send_prompt_with_requester(
          origin.agent_id, prompt.text, prompt.attachment_urls, std::move(requester), std::nullopt);
  }
  // The same text goes to the log and to the sender, and the handle is left as it was, so a failed
  // send does not make the agent look busy.
  if (!sent) {
    std::string reason = "failed to send prompt: " + sent.error().message();
    log::warn(kLogTarget, reason, {{"agent_id", origin.agent_id}});
    co_await reject_prompt(origin, std::move(reason));
    co_return;
  }
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked) {
      // Looked up again because the runtime may have gone since the send. If it has, the status is
      // skipped, but the prompt is still announced as accepted.
      if (runtime::RuntimeHandle* handle = (*locked)->get_handle(origin.agent_id)) {
        // This is the status the busy check above reads, so a further prompt finds the agent busy
        // until something sets it back.
        handle->status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
        // The send was given the text without moving it, so it is still whole here; this is its
        // last use.
        handle->last_prompt = std::move(prompt.text);
      }
    }
  }
  log::info(kLogTarget, "prompt sent to agent", {{"agent_id", origin.agent_id}, {"peer_id", origin.peer_id}});
  // Carries the command id so that the acceptance can be matched to the prompt command it answers.
  kesh::SessionEvent accepted;
  accepted.event = kesh::SessionEvent::PromptAccepted{kesh::PromptAccepted{.command_id = origin.command_id}};
  co_await neighbours_.publish_session_event(origin.agent_id, std::move(accepted));
  co_await neighbours_.publish_runtime_state_by_id(origin.agent_id);
}

// Tries to bring a session back before a prompt is sent. True means the send should go ahead,
// including when there was nothing to resume; false means the prompt has already been rejected and
// the caller must stop.
asio::awaitable<bool> AgentCommands::resume_for_prompt(const Origin& origin) {
  // Without a runtime the agent id is taken to be the session's id.
  const std::string& session_id = origin.agent_id;
  // Remains Unknown when the lock is not obtained, and the attach is then asked for with that
  // type.
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_UNKNOWN;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked) agent_type = (*locked)->local_agent_type();
  }
  std::optional<std::string> workspace = co_await neighbours_.resolve_collab_workspace_id(session_id);
  // The binding is consulted only when the first lookup names no workspace, so the collab
  // workspace wins when both exist.
  if (!workspace) workspace = neighbours_.resolve_binding_workspace_for_cold_attach(session_id, agent_type);
  // Nothing to resume: the send below fails and says so.
  if (!workspace) co_return true;

  // The workspace is copied in, not moved, because the failure log below still names it.
  runtime_lifecycle::AttachRequest request{
      .session_id = session_id,
      .workspace_id = *workspace,
      .agent_type = static_cast<std::int32_t>(agent_type),
      .log_label = std::string(runtime_lifecycle::attach_label::kLegacySendPrompt),
      .strict_resume = true,
  };
  runtime_lifecycle::AttachResult attached =
      co_await neighbours_.attach_collab_from_binding(std::move(request));
  if (attached) co_return true;
  log::warn(kLogTarget, "legacy SendPrompt: resume failed; prompt rejected",
            {{"session_id", session_id},
             {"workspace_id", *workspace},
             {"error_code", attached.error().code},
             {"error", attached.error().message}});
  co_await reject_prompt(origin, attached.error().message);
  co_return false;
}

// Shared by the busy, resume and send failures, so each of them reaches the sender as the same
// event with its own reason.
asio::awaitable<void> AgentCommands::reject_prompt(const Origin& origin, std::string reason) {
  kesh::SessionEvent rejected;
  rejected.event = kesh::SessionEvent::PromptRejected{
      kesh::PromptRejected{.command_id = origin.command_id, .reason = std::move(reason)}};
  co_await neighbours_.publish_session_event(origin.agent_id, std::move(rejected));
}

// Claims the request before calling the runtime, so of two grants, or a grant and a timeout, just
// one gets through. The loser returns without a log line or an event.
asio::awaitable<void> AgentCommands::grant_permission(const Origin& origin, kesh::AcpGrantPermission grant) {
  std::optional<std::string> option;
  // An empty option id means no particular choice was made and is passed on as none.
  if (!grant.option_id.empty()) option = grant.option_id;
  if (!permissions_.try_resolve_permission(grant.request_id)) co_return;

  std::expected<void, KeshError> resolved = std::unexpected(lock_abandoned());
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked)
      resolved = co_await (*locked)->resolve_permission_for_topic(origin.agent_id, grant.request_id,
                                                                  std::move(option), true);
  }
  if (resolved)
    log::info(kLogTarget, "permission granted via ACP",
              {{"request_id", grant.request_id}, {"peer_id", origin.peer_id}, {"agent_id", origin.agent_id}});
  else
    log::warn(kLogTarget, "resolve_permission failed after grant; ACP may stay blocked",
              {{"request_id", grant.request_id},
               {"peer_id", origin.peer_id},
               {"agent_id", origin.agent_id},
               {"error", resolved.error().message()}});
  // Granted is true only when the runtime took the answer. A grant that failed is announced as not
  // granted, and its claim is kept, so a repeated grant for the same id stops at the claim.
  kesh::SessionEvent event = permission_resolved(grant.request_id, origin.peer_id, resolved.has_value());
  co_await neighbours_.publish_session_event(origin.agent_id, std::move(event));
}

// Mirrors grant_permission without an option.
asio::awaitable<void> AgentCommands::deny_permission(const Origin& origin, kesh::AcpDenyPermission deny) {
  if (!permissions_.try_resolve_permission(deny.request_id)) co_return;

  std::expected<void, KeshError> resolved = std::unexpected(lock_abandoned());
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked)
      resolved = co_await (*locked)->resolve_permission_for_topic(origin.agent_id, deny.request_id,
                                                                  std::nullopt, false);
  }
  if (resolved)
    log::info(kLogTarget, "permission denied via ACP",
              {{"request_id", deny.request_id}, {"peer_id", origin.peer_id}, {"agent_id", origin.agent_id}});
  else
    log::warn(kLogTarget, "resolve_permission failed after deny",
              {{"request_id", deny.request_id},
               {"peer_id", origin.peer_id},
               {"agent_id", origin.agent_id},
               {"error", resolved.error().message()}});
  // The event says not granted whether or not the runtime was reached, so the two cases can be
  // told apart only in the log.
  kesh::SessionEvent event = permission_resolved(deny.request_id, origin.peer_id, false);
  co_await neighbours_.publish_session_event(origin.agent_id, std::move(event));
}

// Passes the answer on under the same claim as the permissions, but publishes no event itself. The
// runtime is told the sender's actor id as the one who answered, while the log names the peer.
asio::awaitable<void> AgentCommands::answer_question(const Origin& origin, kesh::AcpAnswerQuestion answer) {
  if (!permissions_.try_resolve_permission(answer.request_id)) {
    log::info(
        kLogTarget, "question already answered; ignoring",
        {{"request_id", answer.request_id}, {"peer_id", origin.peer_id}, {"agent_id", origin.agent_id}});
    co_return;
  }

  std::expected<void, KeshError> answered = std::unexpected(lock_abandoned());
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked)
      answered = co_await (*locked)->answer_question_for_topic(
          origin.agent_id, answer.request_id, std::move(answer.answers_json), origin.sender, answer.reject);
  }
  if (answered) {
    // The question stays pending until the agent reports it answered.
    log::info(kLogTarget, "question answered",
              {{"request_id", answer.request_id},
               {"peer_id", origin.peer_id},
               {"agent_id", origin.agent_id},
               {"reject", bool_text(answer.reject)}});
    co_return;
  }
  log::warn(kLogTarget, "answer_question failed",
            {{"request_id", answer.request_id},
             {"peer_id", origin.peer_id},
             {"agent_id", origin.agent_id},
             {"error", answered.error().message()}});
  // A later answer may try again.
  permissions_.release_claim(answer.request_id);
  // Taken off the pending questions as well, so the sweep does not go on to time it out. The
  // success path leaves it listed.
  permissions_.remove_question(answer.request_id);
}

// Turns the command into start arguments and passes them to the lifecycle neighbour. The sender
// gets no event from here: success and failure both end in the log.
asio::awaitable<void> AgentCommands::start_agent(const Origin& origin, kesh::AcpStartAgent start) {
  log::info(
      kLogTarget, "received startAgent envelope",
      {{"workspace_id", start.workspace_id}, {"worktree", start.worktree}, {"peer_id", origin.peer_id}});
  runtime_lifecycle::StartRuntimeArgs args;
  args.workspace_id = start.workspace_id;
  args.worktree = std::move(start.worktree);
  // Copied rather than moved, because the error log at the end still needs the session id.
  args.session_id = start.session_id;
  args.initial_prompt = std::move(start.initial_prompt);
  // The number is brought into range first, so the resolver gets Unknown in place of a value the
  // enumeration does not have.
  args.agent_type = runtime::resolve_local_agent_type(known_agent_type(start.agent_type));

  runtime_lifecycle::StartRuntimeResult started = co_await neighbours_.apply_start_runtime(std::move(args));
  if (started) {
    log::info(kLogTarget, "agent started; legacy collab AgentStartResult no longer published",
              {{"agent_id", started->runtime_id},
               {"peer_id", origin.peer_id},
               {"reply_actor_id", origin.reply_actor},
               {"command_id", origin.command_id},
               {"session_id", started->session_id}});
    co_return;
  }
  log::error(kLogTarget,
             "startAgent failed: " + started.error().message +
                 "; legacy collab AgentStartResult no longer published",
             {{"peer_id", origin.peer_id},
              {"reply_actor_id", origin.reply_actor},
              {"command_id", origin.command_id},
              {"session_id", start.session_id}});
}

// Takes the runtime out of the manager, closes it and then announces it as detached.
asio::awaitable<void> AgentCommands::stop_agent(const Origin& origin) {
  // Declared outside the lock's scope so that the handle outlives it and is destroyed after the
  // lock is released.
  std::optional<runtime::RuntimeHandle> stopped;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtimes_.lock();
    if (locked) stopped = co_await (*locked)->stop_runtime(origin.agent_id);
  }
  // Empty when the lock was not obtained or the manager gave back no runtime. Nothing was stopped
  // then, so no detachment is announced.
  if (!stopped) co_return;
  // Dropping the handle closes the runtime's channels.
  stopped.reset();
  // Comes after the reset, so the channels are already closed when others hear that the runtime is
  // gone.
  co_await neighbours_.publish_runtime_detached(origin.agent_id);
  log::info(kLogTarget, "agent stopped", {{"agent_id", origin.agent_id}, {"peer_id", origin.peer_id}});
}

}  // namespace keshd::daemon::server::rpc

#pragma GCC diagnostic pop
