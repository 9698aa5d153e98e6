/*
 * Carries the user's answers back to the host that asked, and checks whether a host is idle enough
 * to switch sessions. An answer takes its entry from the pending table, finds the session's route,
 * uses the route's host key to get the live process from the pool, and then notifies its client. A
 * question goes one step further and sends a settled event to the session's sink once the host
 * write has succeeded. Shared state is copied or moved out under its lock, so that no lock is held
 * during an await.
 */
#include "runtime/pi_rpc/permissions.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "runtime/agent_trace/agent_trace.hpp"
#include "runtime/events/frame.hpp"
#include "runtime/pi_rpc/always_pattern.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/question_reply.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Finds, moves out and erases under one lock, so of two concurrent answers to the same request
// only one gets the entry and the other gets nothing. The entry is returned by value and stays
// usable after the lock is released.
template <class Table>
auto take_entry(std::mutex& mutex, Table& table, const std::string& request_id)
    -> std::optional<typename Table::mapped_type> {
  std::lock_guard lock(mutex);
  const auto it = table.find(request_id);
  if (it == table.end()) return std::nullopt;
  auto entry = std::move(it->second);
  table.erase(it);
  return entry;
}

// Returns a copy of the key, so the routes lock is already free when the caller turns to the pool
// and awaits the host.
std::optional<process::PoolKey> host_key_of(Shared& shared, const std::string& acp_session_id) {
  std::lock_guard lock(shared.routes_mutex);
  const auto it = shared.routes.find(acp_session_id);
  if (it == shared.routes.end()) return std::nullopt;
  return it->second.host_key;
}

// The member `key` of the answer's "data" object, or null.
const Json* data_member(const Json& answer, const char* key) {
  // The type checks come before each lookup, so an answer that is not an object, or whose "data"
  // is missing or an array, gives null. The pointer refers into the answer and is valid only as
  // long as the answer is.
  if (!answer.is_object()) return nullptr;
  const auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return nullptr;
  const auto member = data->find(key);
  return member == data->end() ? nullptr : &*member;
}

void persist_pattern(const Shared& shared, const std::string& request_id, const process::PoolKey& key,
                     const std::string& pattern) {
  // The backend knows its daemon home; a bare shared state (tests) uses the environment's.
  const Layout home = shared.layout ? *shared.layout : Layout::from_env();
  // The outcome is only logged and not returned, so a failed write cannot stop the caller from
  // answering the dialog.
  const auto stored = persist_always_pattern(home, key.worktree, pattern);
  if (stored) {
    log::info(kLogTarget, "pi always-allow pattern persisted",
              {{"request_id", request_id}, {"pattern", pattern}});
  } else {
    log::warn(kLogTarget, "pi always-allow pattern write failed",
              {{"request_id", request_id}, {"pattern", pattern}, {"error", stored.error()}});
  }
}

}  // namespace

asio::awaitable<void> resolve_permission(Shared& shared, std::string request_id,
                                         std::optional<std::string> option, bool allow) {
  const std::optional<PendingPermission> entry =
      take_entry(shared.permissions_mutex, shared.pending_permissions, request_id);
  if (!entry) {
    log::warn(kLogTarget, "no pending pi permission request found", {{"request_id", request_id}});
    co_return;
  }
  const std::optional<process::PoolKey> key = host_key_of(shared, entry->acp_session_id);
  if (!key) {
    log::warn(kLogTarget, "permission respond: session unrouted",
              {{"request_id", request_id}, {"session_id", entry->acp_session_id}});
    co_return;
  }
  // This runs before the host lookup, so the pattern is kept even if the process turns out to be
  // gone. A denial stores nothing, even with the option "always", and neither does a dialog that
  // offered no pattern.
  if (allow && option == "always" && entry->always_pattern)
    persist_pattern(shared, request_id, *key, *entry->always_pattern);

  const std::shared_ptr<process::PiProcess> host = shared.pool.get(*key);
  if (!host) {
    log::warn(kLogTarget, "permission respond: pi process gone",
              {{"request_id", request_id}, {"worktree", key->worktree}});
    co_return;
  }
  Json answer = Json::object();
  answer["type"] = "extension_ui_response";
  answer["id"] = request_id;
  answer["confirmed"] = allow;
  const auto sent = co_await host->client()->notify(answer);
  if (!sent) {
    log::warn(kLogTarget, "pi permission respond failed",
              {{"request_id", request_id},
               {"session_id", entry->acp_session_id},
               {"error", sent.error().message()}});
  }
}

asio::awaitable<std::vector<std::string>> clear_pending_permissions_for_session(Shared& shared,
                                                                                std::string acp_session_id,
                                                                                bool allow) {
  // The ids are collected first and the lock is released before any is resolved:
  // resolve_permission locks the same non-recursive mutex and erases from the same table, so
  // calling it inside the scan would deadlock.
  std::vector<std::string> ids;
  {
    std::lock_guard lock(shared.permissions_mutex);
    for (const auto& [request_id, pending] : shared.pending_permissions) {
      if (pending.acp_session_id == acp_session_id) ids.push_back(request_id);
    }
  }
  // Dialogs are answered one after another, each write awaited before the next. A dialog raised
  // after the scan is not in the list and stays pending.
  for (const std::string& request_id : ids) {
    co_await resolve_permission(shared, request_id, std::nullopt, allow);
  }
  // These are the ids found by the scan. An id stays in the list even when its write failed or
  // another call took its entry first.
  co_return ids;
}

asio::awaitable<void> answer_question(Shared& shared, std::string request_id, std::string answers,
                                      std::string answered_by, bool rejected) {
  // Not const, unlike the permission entry, because a failed write moves it back into the table.
  std::optional<PendingQuestion> entry =
      take_entry(shared.questions_mutex, shared.pending_questions, request_id);
  if (!entry) {
    log::warn(kLogTarget, "no pending pi question request found", {{"request_id", request_id}});
    co_return;
  }
  const std::optional<process::PoolKey> key = host_key_of(shared, entry->acp_session_id);
  if (!key) {
    log::warn(kLogTarget, "question reply: session unrouted",
              {{"request_id", request_id}, {"session_id", entry->acp_session_id}});
    co_return;
  }
  const std::shared_ptr<process::PiProcess> host = shared.pool.get(*key);
  if (!host) {
    log::warn(kLogTarget, "question reply: pi process gone",
              {{"request_id", request_id}, {"worktree", key->worktree}});
    co_return;
  }
  Json answer = Json::object();
  answer["type"] = "extension_ui_response";
  answer["id"] = request_id;
  answer["value"] = question_reply_value(answers, answered_by, rejected);
  const auto sent = co_await host->client()->notify(answer);
  if (!sent) {
    log::warn(kLogTarget, "pi question reply failed",
              {{"request_id", request_id},
               {"session_id", entry->acp_session_id},
               {"error", sent.error().message()}});
    // Not delivered: the question can be answered again.
    std::lock_guard lock(shared.questions_mutex);
    // The entry goes back whole, so a later answer finds the same session and tool call. The log
    // above has to read the session id before this move empties it.
    shared.pending_questions.insert_or_assign(request_id, std::move(*entry));
    co_return;
  }
  // Reached only after a successful write, so a question that was put back is not reported as
  // settled.
  emit_question_settled(shared, entry->acp_session_id, request_id, entry->tool_call_id, answers, answered_by,
                        rejected);
}

void emit_question_settled(Shared& shared, const std::string& acp_session_id, const std::string& request_id,
                           const std::string& tool_call_id, const std::string& answers,
                           const std::string& answered_by, bool rejected) {
  // The sink and the reply-to are copied under one lock, so both come from the same state of the
  // route, and the send happens after the lock is released.
  std::optional<runtime::events::EventSink> sink;
  std::optional<std::string> reply_to;
  {
    std::lock_guard lock(shared.routes_mutex);
    const auto it = shared.routes.find(acp_session_id);
    if (it != shared.routes.end()) {
      sink = it->second.events;
      reply_to = it->second.reply_to;
    }
  }
  if (!sink) {
    log::warn(kLogTarget, "question settled: session unrouted",
              {{"session_id", acp_session_id}, {"request_id", request_id}});
    return;
  }
  runtime::events::AcpEventFrame frame =
      runtime::events::AcpEventFrame(
          acp_session_id, question_settled_event(request_id, tool_call_id, answers, answered_by, rejected))
          .with_reply_to(std::move(reply_to));
  // Traced before the send because the frame is moved into the sink there. The trace therefore
  // also holds events that the sink then refuses.
  agent_trace::log_acp_event(acp_session_id, frame.event);
  if (!sink->send(std::move(frame))) {
    log::warn(kLogTarget, "question settled event dropped",
              {{"request_id", request_id},
               {"session_id", acp_session_id},
               {"error", "the runtime's event channel is closed"}});
  }
}

// Doubt counts as busy, since a wrong "idle" would allow a switch in the middle of a turn. The
// error is logged here because the caller sees only true.
bool pi_is_busy(const std::expected<Json, KeshError>& state) {
  if (!state) {
    log::warn(kLogTarget, "pi get_state failed; treating the child as busy",
              {{"error", state.error().message()}});
    return true;
  }
  const Json* streaming = data_member(*state, "isStreaming");
  // The two flags differ in their defaults: with "data" {"isStreaming": false} the host is idle,
  // with empty "data" it is busy, and an "isCompacting" that is not a boolean is ignored.
  if (streaming == nullptr || !streaming->is_boolean() || streaming->get<bool>()) return true;
  const Json* compacting = data_member(*state, "isCompacting");
  return compacting != nullptr && compacting->is_boolean() && compacting->get<bool>();
}

asio::awaitable<std::expected<void, KeshError>> guard_switch(process::PiProcess& process,
                                                             std::string target_session) {
  // Asks the host for its state at this moment and performs no switch itself. The verdict rests on
  // that answer alone; target_session is used only in the log.
  Json command = Json::object();
  command["type"] = "get_state";
  const std::expected<Json, KeshError> state = co_await process.client()->request(std::move(command));
  if (!pi_is_busy(state)) co_return std::expected<void, KeshError>{};

  // Copied under the lock for use in both the log and the error. With no current session the name
  // is empty and the error reads "another session ()".
  std::string holding;
  {
    std::lock_guard lock(process.current_session_mutex);
    holding = process.current_session.value_or("");
  }
  log::warn(kLogTarget, "pi switch refused: child is mid-turn",
            {{"target_session", target_session}, {"holding_session", holding}});
  co_return std::unexpected(KeshError::agent(
      fmt::format("pi is mid-turn on another session ({}); retry when it settles", holding)));
}

}  // namespace keshd::runtime::pi_rpc
