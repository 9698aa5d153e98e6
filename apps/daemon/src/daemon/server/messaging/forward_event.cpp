// One polled agent event on its way from the runtime to its sessions.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;
using runtime::turn_aggregator::EmittedMessage;
using runtime::turn_aggregator::MessageKind;

// Null when the event is unset or holds another kind. The pointer aims into the event itself, so
// it must not be used for its old content once the event has been moved away.
template <class Arm>
const Arm* arm_of(const kesh::AcpEvent& event) {
  return event.event ? std::get_if<Arm>(&*event.event) : nullptr;
}

bool is_status(kesh::AgentStatus status, kesh::AgentStatus wanted) {
  return status == wanted;
}

// Numbers outside 0 to 5 are stored as unknown, so a status of 7 never reaches a handle.
kesh::AgentStatus stored_status(kesh::AgentStatus status) {
  const auto number = static_cast<std::int32_t>(status);
  return number >= 0 && number <= 5 ? status : kesh::AgentStatus::AGENT_STATUS_UNKNOWN;
}

// Copies the bytes unchanged, without checking that they are valid UTF-8.
std::string payload_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// What the first look at the runtime's handle tells.
struct Preamble {
  bool has_handle = false;
  // True when the frame names an ACP session other than the handle's own. Such an event is still
  // forwarded, but it neither enters the turn aggregation nor drops the agent's questions on idle
  // or stopped.
  bool foreign = false;
  std::string session_id;
};

// What one locked step of the forwarding records.
struct Stamp {
  std::uint64_t sequence = 0;
  std::string reply_to_id;
  // The turn id as it stood before the event was ingested. The envelope carries this one, whatever
  // ingesting does to the aggregator's turn.
  std::string turn_before;
  std::vector<EmittedMessage> emitted;
};

// The caller must hold the manager's lock. The counter is raised first and then returned, so a
// handle at 4 yields 5; 0 is returned when the runtime has no handle.
std::uint64_t advance_sequence(runtime::RuntimeManager& manager, std::string_view runtime_id) {
  runtime::RuntimeHandle* handle = manager.get_handle(runtime_id);
  return handle == nullptr ? 0 : ++handle->event_sequence;
}

std::size_t question_count(const collab::PermissionManager& permissions, const std::string& session_id) {
  return permissions.pending_questions_for_session(session_id).size();
}

}  // namespace

// Takes one event through permissions, status, aggregation, reply storage and finally the
// envelope. The manager's lock is taken anew for each short step and released before anything else
// is awaited, so the handle is looked up again every time: the runtime may be gone in between. A
// cancelled lock wait ends the forwarding at that step.
asio::awaitable<void> SessionMessaging::forward_agent_event(std::string runtime_id,
                                                            runtime::events::AcpEventFrame frame) {
  kesh::AcpEvent& event = frame.event;
  const auto* status_change = arm_of<kesh::AcpEvent::StatusChange>(event);
  const auto* raw = arm_of<kesh::AcpEvent::Raw>(event);
  // Only the step from active to idle ends a turn. It is kept out of the general status update and
  // recorded after the replies are stored, so nobody sees an idle agent whose last reply is still
  // on its way.
  const bool turn_completed =
      status_change != nullptr &&
      is_status(status_change->value.old_status, kesh::AgentStatus::AGENT_STATUS_ACTIVE) &&
      is_status(status_change->value.new_status, kesh::AgentStatus::AGENT_STATUS_IDLE);

  // Reply-to, the foreign test and the model of streamed text.
  Preamble preamble;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
    if (!manager) co_return;
    runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id);
    if (handle != nullptr) {
      preamble.has_handle = true;
      // The reply-to id stays on the handle until the turn completes, so later frames of the same
      // turn that name none still answer the same message.
      if (frame.reply_to && !frame.reply_to->empty()) handle->reply_to_id = *frame.reply_to;
      // A frame without an ACP session id is taken as the handle's own.
      preamble.foreign = !frame.acp_session_id.empty() && handle->acp_session_id != frame.acp_session_id;
      preamble.session_id = handle->session_id;
    }
    if (arm_of<kesh::AcpEvent::Thinking>(event) != nullptr ||
        arm_of<kesh::AcpEvent::Output>(event) != nullptr) {
      std::optional<std::string> model = (*manager)->agent_state().model(runtime_id);
      if (model) event.model = std::move(*model);
    }
  }

  // Pending permissions and questions.
  const std::size_t questions_before = question_count(deps_.permissions, preamble.session_id);
  const auto now = std::chrono::steady_clock::now();
  // The request is registered before the envelope is published below, so an answer to it finds the
  // request already known.
  if (const auto* request = arm_of<kesh::AcpEvent::PermissionRequest>(event))
    deps_.permissions.register_pending_request(request->value, runtime_id, preamble.session_id, now);
  // A foreign session going idle says nothing about the questions of the handle's own session, so
  // they are kept then.
  if (status_change != nullptr && !preamble.foreign &&
      (is_status(status_change->value.new_status, kesh::AgentStatus::AGENT_STATUS_IDLE) ||
       is_status(status_change->value.new_status, kesh::AgentStatus::AGENT_STATUS_STOPPED)))
    deps_.permissions.drop_questions_for_agent(runtime_id);
  if (raw != nullptr) {
    const std::string& method = raw->value.method;
    if (method == "question_asked")
      deps_.permissions.register_question(runtime_id, preamble.session_id,
                                          payload_text(raw->value.json_payload), now);
    else if (method == "question_replied" || method == "question_rejected")
      deps_.permissions.settle_question(payload_text(raw->value.json_payload));
  }
  // The presence lists the pending questions, so it is republished when their number moved, for
  // example from 1 to 0 after a reply. Most events leave the number alone and cost no publish
  // here.
  if (question_count(deps_.permissions, preamble.session_id) != questions_before)
    (void)co_await publish_actor_state();

  // Runtime status.
  std::optional<kesh::AgentStatus> new_status;
  if (arm_of<kesh::AcpEvent::Error>(event) != nullptr) new_status = kesh::AgentStatus::AGENT_STATUS_ERROR;
  if (status_change != nullptr && !turn_completed)
    new_status = stored_status(status_change->value.new_status);
  if (new_status) {
    {
      std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
      if (!manager) co_return;
      if (runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id)) handle->status = *new_status;
    }
    // Both branches publish the presence; the first also logs which runtime changed.
    if (status_change != nullptr)
      co_await publish_runtime_state_by_id(runtime_id);
    else
      (void)co_await publish_actor_state();
  }

  if (raw != nullptr && raw->value.method == "session_title") {
    // A generated title changes what the presence shows; it is not an
    // event for the session's viewers.
    if (preamble.has_handle) co_await publish_runtime_state_by_id(runtime_id);
    co_return;
  }
  const bool tool_title_update = raw != nullptr && raw->value.method == "tool_title_update";
  // An update without the '|' separator is dropped here. This and the title case above return
  // before the sequence advances, so a dropped event leaves no gap in the numbering.
  if (tool_title_update && payload_text(raw->value.json_payload).find('|') == std::string::npos) co_return;

  std::vector<std::string> targets = co_await target_sessions(runtime_id);

  Stamp stamp;
  {
    // The sequence, the reply-to id, the turn id and the ingestion are taken under one lock, so no
    // other holder of the lock can change the runtime between them.
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
    if (!manager) co_return;
    stamp.sequence = advance_sequence(**manager, runtime_id);
    if (const runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id);
        handle && handle->reply_to_id)
      stamp.reply_to_id = *handle->reply_to_id;
    runtime::turn_aggregator::TurnAggregator* aggregator = (*manager)->aggregator(runtime_id);
    if (aggregator != nullptr && aggregator->turn_id()) stamp.turn_before = *aggregator->turn_id();
    // A tool title update bypasses the turn's aggregation.
    if (aggregator != nullptr && !preamble.foreign && !tool_title_update)
      stamp.emitted = aggregator->ingest(event);
  }

  // Replies are stored before the live envelope goes out and before a completed turn is marked
  // idle. With no target session there is nowhere to store them.
  if (!targets.empty() && !stamp.emitted.empty())
    co_await store_agent_replies(runtime_id, targets, std::move(stamp.emitted), stamp.sequence,
                                 stamp.reply_to_id);

  if (turn_completed) {
    {
      std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
      if (!manager) co_return;
      if (runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id)) {
        // Cleared only after the stamp took its copy, so the turn's last replies still carry the
        // id while the next turn starts without it.
        handle->reply_to_id.reset();
        // Idle only now, after the turn's replies went out.
        handle->status = kesh::AgentStatus::AGENT_STATUS_IDLE;
      }
    }
    co_await publish_runtime_state_by_id(runtime_id);
  }

  auto* commands = event.event ? std::get_if<kesh::AcpEvent::AvailableCommands>(&*event.event) : nullptr;
  // Remembered as a flag because the event is moved into the envelope before the history test asks
  // for it.
  const bool command_list = commands != nullptr;
  if (command_list) {
    // Trimmed in place before it is copied to the manager, so the presence and the live envelope
    // carry the same shortened list.
    fit_available_commands_in_budget(commands->value.commands);
    {
      std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
      if (!manager) co_return;
      (*manager)->set_available_commands(runtime_id, commands->value.commands);
    }
    co_await publish_runtime_state_by_id(runtime_id);
  }

  kesh::Envelope envelope;
  envelope.runtime_id = runtime_id;
  envelope.actor_id = deps_.actor_id;
  envelope.timestamp = runtime::unix_now();
  envelope.sequence = stamp.sequence;
  envelope.turn_id = std::move(stamp.turn_before);
  // Set for foreign events only; for the handle's own session the field keeps its default.
  if (preamble.foreign) envelope.acp_session_id = frame.acp_session_id;
  envelope.payload = kesh::Envelope::AcpEvent{std::move(event)};
  // The command list is state, shown by the presence; the history keeps what happened.
  if (!command_list) deps_.history.append(runtime_id, envelope);
  // The envelope is moved away here, so the history has to take its entry before this call.
  co_await publish_envelope_to_sessions(std::move(envelope));
}

// Stores each agent reply once per target session, one after the other: 2 replies for 3 sessions
// make 6 calls, the first reply going to all three before the second. All of them share the
// sequence number and the reply-to id of the event that released them.
asio::awaitable<void> SessionMessaging::store_agent_replies(std::string runtime_id,
                                                            std::vector<std::string> targets,
                                                            std::vector<EmittedMessage> emitted,
                                                            std::uint64_t sequence, std::string reply_to_id) {
  if (deps_.session_manager() == nullptr) co_return;
  if (!deps_.store_agent_reply) {
    log::debug(kLogTarget, "agent replies not stored: no session message store",
               {{"agent_id", runtime_id}, {"count", std::to_string(emitted.size())}});
    co_return;
  }
  std::string model;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
    if (!manager) co_return;
    // Read once under the lock, so every reply of this batch names the same model even if it is
    // switched while they are being stored.
    model = (*manager)->agent_state().model_or_default(runtime_id);
  }
  for (EmittedMessage& message : emitted) {
    // Thinking, tool calls and tool results travel as live events only.
    if (message.kind != MessageKind::AgentReply) continue;
    for (const std::string& session_id : targets) {
      AgentReply reply{.session_id = session_id,
                       .message = message,
                       .model = model,
                       .sequence = sequence,
                       .reply_to_id = reply_to_id};
      asio::awaitable<void> storing = deps_.store_agent_reply(std::move(reply));
      co_await std::move(storing);
    }
  }
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
