/*
 * Handles dialog requests from a host by picking a path from the method name. Questions and
 * confirms first find their session, then copy a view of its route under the lock, record a
 * pending entry and emit an event; the entry is what ties a later answer to its session. Requests
 * that cannot be put to a user are answered straight away through the client. Each lock is
 * released before an event is emitted or a write awaited.
 */
#include "runtime/pi_rpc/events/dialogs.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/pi_rpc/events/emit.hpp"
#include "runtime/pi_rpc/events/routing.hpp"
#include "runtime/pi_rpc/shared.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"
#include "runtime/pi_rpc/translate/dialog_events.hpp"
#include "runtime/pi_rpc/translate/json_text.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// What a dialog needs of its session's route, copied out under the lock.
struct RouteView {
  // Copies rather than references, so the view stays usable after the lock is released, even if
  // the route is removed meanwhile.
  runtime::events::EventSink sink;
  std::optional<std::string> reply_to;
  std::optional<std::string> requester_actor_id;
  bool full_access = false;
};

// None means the session has no route at this moment; callers then stop without answering.
std::optional<RouteView> route_view(Shared& shared, const std::string& session) {
  std::lock_guard lock(shared.routes_mutex);
  const auto found = shared.routes.find(session);
  if (found == shared.routes.end()) return std::nullopt;
  const Route& route = found->second;
  return RouteView{.sink = route.events,
                   .reply_to = route.reply_to,
                   .requester_actor_id = route.requester_actor_id,
                   .full_access = route.full_access};
}

// `key` names the one boolean member that carries the outcome: "cancelled" with true, or
// "confirmed" with either value.
Json answer(const std::string& id, std::string_view key, bool value) {
  Json line = Json::object();
  line["type"] = "extension_ui_response";
  line["id"] = id;
  line[std::string(key)] = value;
  return line;
}

// A null client becomes an ordinary error here, so callers need no check of their own before
// answering.
asio::awaitable<std::expected<void, KeshError>> write_answer(std::shared_ptr<PiClient> client, Json line) {
  if (!client) co_return std::unexpected(KeshError::agent("pi host is gone"));
  co_return co_await client->notify(line);
}

// `id` is held by reference across a suspension, so this must be awaited while the caller's string
// is alive, as the callers here do. The same holds for the other coroutines here that take
// references.
asio::awaitable<void> cancel(std::shared_ptr<PiClient> client, const std::string& id) {
  // A host that cannot take the answer is going away; nothing to add.
  Json line = answer(id, "cancelled", true);
  (void)co_await write_answer(std::move(client), std::move(line));
}

asio::awaitable<void> unsupported(const process::PoolKey& key, std::shared_ptr<PiClient> client,
                                  const std::string& id, const std::string& method) {
  log::warn(kLogTarget, "unsupported pi dialog method; cancelling",
            {{"worktree", key.worktree}, {"method", method}});
  co_await cancel(std::move(client), id);
}

// `request` is used to find the session, while `payload` is the question already parsed from the
// title; the event is built from the payload alone.
asio::awaitable<void> ask_question(std::shared_ptr<Shared> shared, process::PoolKey key,
                                   std::shared_ptr<PiClient> client, std::string id, const Json& request,
                                   Json payload) {
  const std::optional<std::string> session = event_session(*shared, key, request);
  if (!session) {
    log::warn(kLogTarget, "pi question with no session; cancelling", {{"worktree", key.worktree}});
    co_await cancel(std::move(client), id);
    co_return;
  }
  std::optional<RouteView> route = route_view(*shared, *session);
  if (!route) co_return;
  {
    // Entered before the event goes out, so that a quick answer finds its entry. A second question
    // with the same id replaces the first, which includes requests that share the empty id.
    std::lock_guard lock(shared->questions_mutex);
    shared->pending_questions.insert_or_assign(
        id, PendingQuestion{.acp_session_id = *session,
                            .tool_call_id = translate::string_member(payload, "toolCallId")});
  }
  emit_event(route->sink, *session, route->reply_to, translate::question_asked_event(id, payload));
}

// Settles a confirm at once when the session is missing or has full access; otherwise leaves it
// pending for a later answer.
asio::awaitable<void> ask_permission(std::shared_ptr<Shared> shared, process::PoolKey key,
                                     std::shared_ptr<PiClient> client, std::string id, const Json& request) {
  const std::optional<std::string> session = event_session(*shared, key, request);
  if (!session) {
    log::warn(kLogTarget, "pi confirm with no session; rejecting", {{"worktree", key.worktree}});
    Json line = answer(id, "confirmed", false);
    (void)co_await write_answer(std::move(client), std::move(line));
    co_return;
  }
  std::optional<RouteView> route = route_view(*shared, *session);
  if (!route) co_return;
  // Checked before anything is recorded, so an automatically allowed confirm leaves no pending
  // entry behind.
  if (route->full_access) {
    log::info(kLogTarget, "auto-allow full-access pi confirm", {{"session_id", *session}, {"ui_id", id}});
    Json line = answer(id, "confirmed", true);
    // A failed write is only logged: the confirm is not turned into a permission request instead.
    auto written = co_await write_answer(std::move(client), std::move(line));
    if (!written)
      log::warn(kLogTarget, "full-access pi confirm auto-reply failed",
                {{"session_id", *session}, {"error", written.error().message()}});
    co_return;
  }
  const Json* message = translate::find_member(request, "message");
  // Stays empty when the message is absent or not a string; the request is still raised, just
  // without a pattern.
  std::optional<std::string> pattern;
  if (message && message->is_string())
    pattern = translate::extract_always_pattern(message->get<std::string>());
  {
    // As with questions, the entry precedes the event so that an answer cannot arrive ahead of it.
    std::lock_guard lock(shared->permissions_mutex);
    shared->pending_permissions.insert_or_assign(
        id, PendingPermission{.acp_session_id = *session, .always_pattern = std::move(pattern)});
  }
  emit_event(route->sink, *session, route->reply_to,
             translate::permission_request_event(request, route->requester_actor_id));
}

// A plain function, not a coroutine: it writes nothing to the host and so has nothing to wait for.
void set_title(Shared& shared, const process::PoolKey& key, const Json& request) {
  // Trimmed before the test, so "  Fix build " is emitted as "Fix build" and a title of spaces
  // alone is dropped before any session lookup.
  const std::string title(text::trim(translate::string_member(request, "title")));
  if (title.empty()) return;
  const std::optional<std::string> session = event_session(shared, key, request);
  if (!session) {
    log::debug(kLogTarget, "pi setTitle with no session dropped", {{"worktree", key.worktree}});
    return;
  }
  std::optional<RouteView> route = route_view(shared, *session);
  if (!route) return;
  emit_event(route->sink, *session, route->reply_to, translate::session_title_event(title));
}

}  // namespace

// `request` is owned by this frame, which lets the handlers below take it by reference: each is
// awaited here before the frame ends.
asio::awaitable<void> handle_ui_request(std::shared_ptr<Shared> shared, process::PoolKey key,
                                        std::shared_ptr<PiClient> client, Json request) {
  const std::string id = translate::string_member(request, "id");
  const std::string method = translate::string_member(request, "method");
  if (method == "select") {
    const Json* title = translate::find_member(request, "title");
    // Empty both when the title is not a string and when it does not parse as a question; either
    // way the select is cancelled as unsupported.
    std::optional<Json> payload;
    if (title && title->is_string()) payload = translate::parse_question_payload(title->get<std::string>());
    if (!payload) {
      co_await unsupported(key, std::move(client), id, method);
      co_return;
    }
    co_await ask_question(std::move(shared), std::move(key), std::move(client), id, request,
                          std::move(*payload));
  } else if (method == "confirm") {
    co_await ask_permission(std::move(shared), std::move(key), std::move(client), id, request);
  } else if (method == "setTitle") {
    set_title(*shared, key, request);
  } else if (method == "input" || method == "editor") {
    co_await unsupported(key, std::move(client), id, method);
  }
}

}  // namespace keshd::runtime::pi_rpc::events
