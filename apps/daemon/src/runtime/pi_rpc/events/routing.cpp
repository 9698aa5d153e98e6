/*
 * Sorts one host record by its type and hands it to exactly one destination. Dialogs, login
 * records and host-level records are settled first because they need no session; what remains must
 * resolve to a session before it can reach a route. Both forwarding helpers copy the sink and the
 * reply-to out of the route under routes_mutex and emit after releasing it.
 */
#include "runtime/pi_rpc/events/routing.hpp"

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "runtime/pi_rpc/events/compaction.hpp"
#include "runtime/pi_rpc/events/dialogs.hpp"
#include "runtime/pi_rpc/events/emit.hpp"
#include "runtime/pi_rpc/events/login_records.hpp"
#include "runtime/pi_rpc/events/turn_close.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"
#include "runtime/pi_rpc/translate/translate.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// Strict test: a missing member, the text "true" or the number 1 all count as false. The type
// check has to come before get, which throws on a value that is not a boolean.
bool is_true(const Json& event, std::string_view key) {
  const Json* member = translate::find_member(event, key);
  return member && member->is_boolean() && member->get<bool>();
}

// Translation runs inside the lock because it works on the route's own translation state, which
// turn handling also changes under routes_mutex. Emission uses only the copies, so it does not
// depend on the route still being there.
void translate_and_queue(Shared& shared, const std::string& session, const std::string& type,
                         const Json& event) {
  std::vector<kesh::AcpEvent> events;
  std::optional<runtime::events::EventSink> sink;
  std::optional<std::string> reply_to;
  {
    std::lock_guard lock(shared.routes_mutex);
    const auto found = shared.routes.find(session);
    if (found != shared.routes.end()) {
      events = translate::translate_event(found->second.translation, event);
      sink = found->second.events;
      reply_to = found->second.reply_to;
    }
  }
  // The sink is set only when a route was found, so it tells a missing route apart from an event
  // that merely translated to nothing.
  if (!sink) {
    log::debug(kLogTarget, "pi event for unrouted session dropped",
               {{"session_id", session}, {"event_type", type}});
    return;
  }
  emit_events(*sink, session, reply_to, std::move(events));
}

void queue_compaction(Shared& shared, const std::string& session, const std::string& type,
                      const Json& event) {
  // Built before the lock is taken, since it depends on the event alone. The flag is true for
  // "compaction_end" and false for "compaction_start".
  const Json payload = compaction_wire_payload(event, type == "compaction_end");
  std::optional<runtime::events::EventSink> sink;
  std::optional<std::string> reply_to;
  {
    std::lock_guard lock(shared.routes_mutex);
    const auto found = shared.routes.find(session);
    if (found == shared.routes.end()) return;
    sink = found->second.events;
    reply_to = found->second.reply_to;
  }
  emit_event(*sink, session, reply_to, translate::compaction_event(type, payload));
}

}  // namespace

// The fallback asks the pool for the key's host and reads that host's current session under its
// own mutex; the copy to return is made before the lock goes. Without a host the result is empty,
// and the caller drops the record.
std::optional<std::string> event_session(Shared& shared, const process::PoolKey& key, const Json& event) {
  std::string named = translate::string_member(event, "sessionId");
  if (!named.empty()) return named;
  const process::PiProcessPool::Host host = shared.pool.get(key);
  if (!host) return std::nullopt;
  std::lock_guard lock(host->current_session_mutex);
  return host->current_session;
}

// The arguments are taken by value because the coroutine may suspend in the dialog branch and must
// own them until it resumes.
asio::awaitable<void> handle_event(std::shared_ptr<Shared> shared, process::PoolKey key,
                                   std::shared_ptr<PiClient> client, Json event) {
  const std::string type = translate::string_member(event, "type");
  if (type == "extension_ui_request") {
    co_await handle_ui_request(shared, std::move(key), std::move(client), std::move(event));
    co_return;
  }
  // A true result means the record was consumed, so it never reaches the session routing below. An
  // "auth_login_end" with "success": "true" (text, not boolean) is consumed too, but starts no
  // refresh.
  if (on_login_record(*shared, type, event, client)) {
    if (type == "auth_login_end" && is_true(event, "success")) broadcast_auth_refresh(shared, client, event);
    co_return;
  }
  if (type == "host_ready") co_return;
  if (type == "host_error") {
    log::warn(kLogTarget, "pi host reported a startup error",
              {{"worktree", key.worktree}, {"event", translate::compact_json(event)}});
    co_return;
  }
  const std::optional<std::string> session = event_session(*shared, key, event);
  if (!session) {
    log::debug(kLogTarget, "pi event with no session dropped",
               {{"worktree", key.worktree}, {"event_type", type}});
    co_return;
  }
  // The turn and compaction types have to be matched before the last branch, which takes
  // everything else, including a record whose type is empty or unknown.
  if (type == "agent_start")
    on_agent_start(*shared, *session);
  else if (type == "agent_end")
    on_agent_end(*shared, *session, event);
  else if (type == "agent_settled")
    close_turn(*shared, *session);
  else if (type == "compaction_start" || type == "compaction_end")
    queue_compaction(*shared, *session, type, event);
  else
    translate_and_queue(*shared, *session, type, event);
}

}  // namespace keshd::runtime::pi_rpc::events
