/*
 * Finishes an awaited cron turn: records the agent's reply, then sends the waiting requester a
 * JSON answer. Recording gathers the agent's details under the runtime manager's lock, emits the
 * message and, once an id comes back, may start a trace upload. A turn that ended in an agent
 * error skips recording. The answer is sent after the recording step, and a store reported as
 * failed is logged without changing it.
 */
#include "daemon/server/cron/finalize.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "daemon/server/cron/turn_events.hpp"
#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::cron {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view kLogTarget = "keshd::daemon::server::cron";

// Agent text may hold broken UTF-8; it is replaced rather than failing the reply.
std::string compact(const Json& value) {
  // An indent of -1 keeps the output on one line, and line breaks inside strings are escaped, so
  // the reply stays a single line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// What the runtime knows of the agent that ran the turn, read under the
// manager's lock; the agent's event sequence advances by one.
asio::awaitable<CronAgentMessage> describe_reply(runtime::SharedRuntimeManager& runtimes,
                                                 const CronTurnDone& done, const FinishedCronTurn& turn,
                                                 const std::string& actor_id) {
  // The text is copied because finalize_cron_turn still needs it for the answer. These starting
  // values, with an empty agent and model and sequence 0, are what the caller gets when the lock
  // yields no manager.
  CronAgentMessage message{.session_id = done.session_id,
                           .sender_actor_id = actor_id,
                           .text = turn.text,
                           .agent_id = {},
                           .model = {},
                           .turn_id = turn.turn_id,
                           .sequence = 0,
                           .reply_to_id = std::nullopt};
  std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await runtimes.lock();
  if (!manager) co_return message;
  // The agent id has to come first, since the model, sequence and handle are all looked up by it.
  // A session with no known agent gives an empty id, and the lookups below go on with that.
  message.agent_id = (*manager)->agent_id_by_acp_session(done.acp_session_id).value_or(std::string{});
  message.model = (*manager)->agent_state().model_or_default(message.agent_id);
  message.sequence = next_event_sequence(**manager, message.agent_id);
  // The handle is used only while the lock is held; what leaves this coroutine is a copy of its
  // reply_to_id.
  if (const runtime::RuntimeHandle* handle = (*manager)->get_handle(message.agent_id); handle != nullptr)
    message.reply_to_id = handle->reply_to_id;
  co_return message;
}

asio::awaitable<void> record_reply(CronTurnDone& done, FinishedCronTurn& turn,
                                   const FinalizeServices& services) {
  // An unset callback counts the same as one that answers false, and testing it first avoids
  // calling an empty function.
  if (!services.has_session_manager || !services.has_session_manager()) {
    log::warn(kLogTarget, "cron: quorval SessionManager unavailable; AgentReply not persisted",
              {{"session_id", done.session_id}});
    co_return;
  }
  // A session manager that cannot record agent messages yet: nothing to
  // record with, and nothing untrue to log.
  if (!services.emit_agent_message) co_return;
  CronAgentMessage message = co_await describe_reply(services.runtimes, done, turn, services.actor_id);
  asio::awaitable<std::optional<std::string>> emitting = (*services.emit_agent_message)(std::move(message));
  std::optional<std::string> stored = co_await std::move(emitting);
  if (!stored) {
    log::warn(kLogTarget, "cron: AgentReply reached session/live but not the cloud",
              {{"session_id", done.session_id}, {"turn_id", turn.turn_id}});
    co_return;
  }
  log::info(kLogTarget, "cron: persisted AgentReply to session/live and cloud",
            {{"session_id", done.session_id},
             {"turn_id", turn.turn_id},
             {"bytes", std::to_string(turn.text.size())}});
  // The upload is tied to the stored message's id, so it can start only after a successful store.
  // It also needs a trace from the turn and an uploader among the services.
  if (turn.trace && services.spawn_trace_upload) {
    runtime::turn_trace::TraceTarget target{.session_id = done.session_id, .message_id = std::move(*stored)};
    // The trace may be moved out because the answer built afterwards reads only the turn's text
    // and time-out flag.
    services.spawn_trace_upload(std::move(*turn.trace), std::move(target));
  }
}

}  // namespace

// The returned function holds its own executor and a share of the backend, so it can be called
// repeatedly after this returns. It wraps the single target in the list that the upload call
// takes.
StartTraceUpload trace_uploader(asio::any_io_executor executor,
                                std::shared_ptr<keshd::backend::Backend> backend) {
  return [executor = std::move(executor), backend = std::move(backend)](
             runtime::turn_trace::TurnTrace trace, runtime::turn_trace::TraceTarget target) {
    std::vector<runtime::turn_trace::TraceTarget> targets;
    targets.push_back(std::move(target));
    runtime::turn_trace::spawn_trace_upload(executor, backend, std::move(trace), std::move(targets));
  };
}

// The ordered JSON type keeps members as inserted: text "hi", session "s1" and no time-out give
// {"ok":true,"result":{"text":"hi","session_id":"s1","timed_out":false}}.
std::string finished_turn_reply(const std::string& text, const std::string& session_id, bool timed_out) {
  Json result = Json::object();
  result["text"] = text;
  result["session_id"] = session_id;
  result["timed_out"] = timed_out;
  Json reply = Json::object();
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return compact(reply);
}

std::string agent_error_reply(const std::string& session_id, const std::string& agent_error) {
  Json result = Json::object();
  result["session_id"] = session_id;
  result["agent_error"] = agent_error;
  Json reply = Json::object();
  // The answer says ok even though the agent failed; a requester recognises this case by
  // agent_error in the result, where a finished turn has text and timed_out.
  reply["ok"] = true;
  reply["result"] = std::move(result);
  return compact(reply);
}

// The coroutine owns the finished turn but only refers to the services, which must therefore
// outlive it.
asio::awaitable<void> finalize_cron_turn(CronTurnDone done, const FinalizeServices& services) {
  std::string reply;
  if (!done.outcome) {
    reply = agent_error_reply(done.session_id, done.outcome.error());
  } else {
    FinishedCronTurn& turn = *done.outcome;
    // An empty reply is not recorded, so its trace is not uploaded either, yet the requester still
    // gets an answer with empty text. The wait here means the answer is held back until recording
    // ends.
    if (!turn.text.empty()) co_await record_reply(done, turn, services);
    reply = finished_turn_reply(turn.text, done.session_id, turn.timed_out);
  }
  // A requester that is gone no longer needs the answer.
  done.reply.send(std::move(reply));
}

}  // namespace keshd::daemon::server::cron

#pragma GCC diagnostic pop
