/*
 * Takes a prompt from its attachments to the host's acceptance. do_prompt resolves the
 * attachments, marks the route as in a turn, announces Active if the session was idle, works the
 * attachments into the text and sends the request once the host is ready. When readiness or the
 * request fails, fail_prompt reports the error, clears the route's turn state and announces Idle.
 * The routes are touched only in short blocks under routes_mutex, which is never held across a
 * co_await or while a frame is sent.
 */
#include "runtime/pi_rpc/prompt_turn.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "runtime/agent_trace/agent_trace.hpp"
#include "runtime/events/sink.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/prompt_attachments.hpp"
#include "runtime/pi_rpc/routes.hpp"
#include "runtime/pi_rpc/session_ready.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
namespace att = runtime::attachments;
using runtime::events::AcpEventFrame;
using runtime::events::EventSink;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Makes empty text equal to absent text, so the route's optional fields never hold an empty string
// from a prompt.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Queues the event for the session's runtime; a refused frame is dropped.
void emit_frame(const EventSink& sink, const std::string& session_id, kesh::AcpEvent event,
                const std::optional<std::string>& reply_to) {
  // Traced before the send, since the event is moved away there; the trace therefore also holds
  // events the sink refuses.
  agent_trace::log_acp_event(session_id, event);
  (void)sink.send(AcpEventFrame(session_id, std::move(event)).with_reply_to(reply_to));
}

kesh::AcpEvent status_change(kesh::AgentStatus from, kesh::AgentStatus to) {
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::StatusChange{kesh::AcpStatusChange{.old_status = from, .new_status = to}};
  return event;
}

kesh::AcpEvent prompt_failed(std::string text) {
  kesh::AcpEvent event;
  event.event =
      kesh::AcpEvent::Error{kesh::AcpError{.message = "pi prompt failed", .details = std::move(text)}};
  return event;
}

// Leaves out the session id, which with_session adds once the host's mode is known. "images" and
// "streamingBehavior" are omitted when they do not apply, not sent empty or null.
Json prompt_command(std::string message, const std::vector<att::ResolvedEntry>& entries, bool steer) {
  Json command = Json::object();
  command["type"] = "prompt";
  command["message"] = std::move(message);
  const std::vector<att::PromptImage> images = att::pi_prompt_images(entries);
  if (!images.empty()) {
    Json list = Json::array();
    for (const att::PromptImage& image : images)
      list.push_back(Json{{"type", image.type}, {"data", image.data}, {"mimeType", image.mime_type}});
    command["images"] = std::move(list);
  }
  if (steer) command["streamingBehavior"] = "steer";
  return command;
}

// Ends a prompt that never reached its host: error, turn cleared, Idle.
void fail_prompt(Shared& shared, const std::string& session_id, const EventSink& sink,
                 const std::optional<std::string>& reply_to, const KeshError& error) {
  // Uses the caller's copy of reply_to, because the route's own copy is reset below and the route
  // may already be gone.
  emit_frame(sink, session_id, prompt_failed(error.message()), reply_to);
  std::optional<process::PoolKey> key;
  {
    // The host may have been awaited for a while, so the route can have been detached meanwhile;
    // then nothing is cleared and `key` stays empty. Otherwise the key is copied out so that the
    // retire check runs without the mutex.
    std::lock_guard lock(shared.routes_mutex);
    if (const auto found = shared.routes.find(session_id); found != shared.routes.end()) {
      found->second.in_turn = false;
      found->second.reply_to.reset();
      found->second.requester_actor_id.reset();
      key = found->second.host_key;
    }
  }
  // Has to follow the clearing above: while this route is still marked as in a turn, its host
  // counts as busy and would not be retired.
  if (key) retire_stale_host_after_turn(shared, *key);
  emit_frame(sink, session_id,
             status_change(kesh::AgentStatus::AGENT_STATUS_ACTIVE, kesh::AgentStatus::AGENT_STATUS_IDLE),
             reply_to);
}

}  // namespace

void retire_stale_host_after_turn(Shared& shared, const process::PoolKey& key) {
  if (!shared.pool.is_pending_retire(key)) return;
  // A host can serve several sessions. If another one is still in a turn the host stays, and the
  // close of that later turn calls here again.
  if (busy_pool_keys(shared).contains(key)) return;
  shared.pool.retire_if_pending(key);
}

// Holding the shared_ptr by value keeps the state alive across every suspension. `session_id`
// refers into `command`, which lives in the same coroutine frame, so it stays valid too.
asio::awaitable<void> do_prompt(std::shared_ptr<Shared> shared, backend::Prompt command) {
  const std::string& session_id = command.acp_session_id;
  // Done before the route is touched, so the session is not shown as Active while downloads are
  // still running.
  const std::vector<att::ResolvedEntry> entries = co_await resolve_prompt_attachments(
      shared->layout, shared->cloud_base_url, session_id, std::move(command.attachments));

  bool was_busy = false;
  {
    std::lock_guard lock(shared->routes_mutex);
    const auto found = shared->routes.find(session_id);
    if (found == shared->routes.end()) {
      log::warn(kLogTarget, "prompt for unknown pi session", {{"session_id", session_id}});
      co_return;
    }
    // Read before in_turn is set below. It decides two things later: whether Active is announced
    // and whether the request carries "steer".
    was_busy = found->second.in_turn;
  }
  const std::optional<std::string> reply_to = non_empty(std::move(command.reply_to));
  std::optional<EventSink> sink;
  {
    std::lock_guard lock(shared->routes_mutex);
    // The lock was released after the first lookup, so the route is searched again and may be gone
    // by now. In that case `sink` stays empty and the prompt is dropped.
    const auto found = shared->routes.find(session_id);
    if (found != shared->routes.end()) {
      Route& route = found->second;
      route.in_turn = true;
      route.reply_to = reply_to;
      route.requester_actor_id = non_empty(std::move(command.requester_actor_id));
      // Copied out of the route so that events can still be sent after the lock is released, even
      // if the route is erased during a later await.
      sink = route.events;
    }
  }
  if (!sink) {
    log::warn(kLogTarget, "prompt for unknown pi session", {{"session_id", session_id}});
    co_return;
  }

  if (was_busy) {
    log::debug(kLogTarget, "mid-turn pi prompt: steer without Idle→Active re-emit",
               {{"session_id", session_id}});
  } else {
    emit_frame(*sink, session_id,
               status_change(kesh::AgentStatus::AGENT_STATUS_IDLE, kesh::AgentStatus::AGENT_STATUS_ACTIVE),
               reply_to);
  }

  std::string message = std::move(command.text);
  // Logs the user's own text, before the attachments are worked into it.
  agent_trace::log_prompt_begin(session_id, message, entries.size());
  att::substitute_in_message(message, entries);
  att::append_unreferenced(message, entries);
  Json request = prompt_command(std::move(message), entries, was_busy);

  // From here on a failure must undo the turn opened above, so both error branches end in
  // fail_prompt.
  std::expected<std::shared_ptr<process::PiProcess>, KeshError> host =
      co_await ensure_session_ready(*shared, session_id);
  if (!host) {
    agent_trace::log_prompt_end(session_id, host.error().message(), 0);
    fail_prompt(*shared, session_id, *sink, reply_to, host.error());
    co_return;
  }
  const bool legacy = (*host)->mode() == process::PiSessionMode::LegacyRpc;
  const std::expected<Json, KeshError> accepted =
      co_await (*host)->client()->request(with_session(std::move(request), legacy, session_id));
  // Acceptance clears nothing: the route stays in its turn, which is closed later from the host's
  // events.
  if (!accepted) {
    agent_trace::log_prompt_end(session_id, accepted.error().message(), 0);
    fail_prompt(*shared, session_id, *sink, reply_to, accepted.error());
  }
}

}  // namespace keshd::runtime::pi_rpc
