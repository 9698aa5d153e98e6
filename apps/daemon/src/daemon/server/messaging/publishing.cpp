// Live events, session events, system notices and the permission
// publications built on them.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "runtime/acp_live_transport/live_body.hpp"
#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;

// A boost random_generator must not be called from two threads at once, so each thread keeps its
// own and reuses it. Live event ids and the message ids of system notices both come from here.
std::string new_event_id() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

// Streamed text pieces are worth little once late, so they go at most once;
// everything else must arrive.
bool at_least_once(const kesh::Envelope& envelope) {
  // A missing payload, a payload that is not an agent event, and an agent event left unset all
  // count as must-arrive. Only a recognised text piece is downgraded.
  if (!envelope.payload) return true;
  const auto* acp = std::get_if<kesh::Envelope::AcpEvent>(&*envelope.payload);
  if (acp == nullptr || !acp->value.event) return true;
  // Both tests have to pass for a durable send. An Output event passes the first and fails the
  // second, so the result is false and publish_live is called with durable = false.
  return !std::holds_alternative<kesh::AcpEvent::Thinking>(*acp->value.event) &&
         !std::holds_alternative<kesh::AcpEvent::Output>(*acp->value.event);
}

// Shared by the withdrawal and the auto-grant paths below, which differ only in the granted flag
// and the resolver they pass.
kesh::SessionEvent permission_resolved(std::string request_id, bool granted, std::string resolver) {
  kesh::PermissionResolved resolved;
  resolved.request_id = std::move(request_id);
  resolved.granted = granted;
  resolved.resolved_by_peer_id = std::move(resolver);
  kesh::SessionEvent event;
  event.event = kesh::SessionEvent::PermissionResolved{std::move(resolved)};
  return event;
}

}  // namespace

// The ordered type keeps the keys in the order they are set here, where plain nlohmann::json would
// sort them by name. An indent of -1 puts the text on one line.
std::string permission_notice_metadata(const kesh::AcpPermissionRequest& request, std::string_view state) {
  nlohmann::ordered_json permission;
  permission["requestId"] = request.request_id;
  permission["toolName"] = request.tool_name;
  permission["state"] = state;
  nlohmann::ordered_json metadata;
  metadata["source"] = "daemon";
  metadata["permission"] = std::move(permission);
  // Replacement keeps a tool name with broken UTF-8 from failing the notice.
  return metadata.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

asio::awaitable<std::vector<std::string>> SessionMessaging::target_sessions(std::string runtime_id) {
  // Runtimes are keyed by the session they serve.
  if (!runtime_id.empty()) co_return std::vector<std::string>{std::move(runtime_id)};
  // From here on runtime_id is empty, so the lookup asks for the runtime registered under the
  // empty id. The handle pointer is good only while the manager stays locked, which is why the
  // session id is copied into the result and no pointer leaves this function.
  std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
  if (!manager) co_return std::vector<std::string>{};
  const runtime::RuntimeHandle* handle = (*manager)->get_handle(runtime_id);
  if (handle == nullptr || handle->session_id.empty()) co_return std::vector<std::string>{};
  co_return std::vector<std::string>{handle->session_id};
}

// Last step for both agent envelopes and system notices: wraps the encoded body in a live envelope
// with a fresh event id and sends it to one session's topic. Failures end in a log line, so
// callers cannot tell a lost event from a sent one.
asio::awaitable<void> SessionMessaging::publish_live(std::string session_id, std::string event_type,
                                                     std::vector<std::uint8_t> body, bool durable) {
  const quorval::types::mqtt::Topics topics = deps_.topics();
  // The topic is built first, while session_id and event_type are still intact for the warning;
  // both are moved into the envelope further down.
  std::expected<std::string, quorval::types::mqtt::TopicError> topic =
      quorval::types::mqtt::session_live_topic(topics.team_id(), session_id);
  if (!topic) {
    log::warn(kLogTarget, "session id cannot name a live topic; dropping live event",
              {{"session_id", session_id}, {"event_type", event_type}});
    co_return;
  }
  quorval::LiveEventEnvelope live;
  live.event_id = new_event_id();
  live.event_type = std::move(event_type);
  live.session_id = std::move(session_id);
  live.actor_id = deps_.actor_id;
  live.sent_at = runtime::unix_now();
  live.body = std::move(body);
  std::vector<std::uint8_t> payload = live.encode_to_bytes();

  // The tee gets its own copy of the encoded bytes. This has to come before the publish call,
  // which moves the payload away, and it happens whether or not that publish succeeds.
  if (collab::SessionManager* sessions = deps_.session_manager(); sessions != nullptr && sessions->live_tee())
    sessions->live_tee()->send({.topic = *topic, .payload = payload});

  // Asio awaitables are lazy: the publish coroutine starts running at the co_await, not on this
  // line.
  asio::awaitable<PublisherResult> publishing =
      deps_.publisher->publish(*topic, std::move(payload), /*retain=*/false, durable);
  PublisherResult published = co_await std::move(publishing);
  if (!published)
    log::debug(kLogTarget, "live event not published",
               {{"topic", *topic}, {"error", published.error().message()}});
}

asio::awaitable<void> SessionMessaging::publish_envelope_to_sessions(kesh::Envelope envelope) {
  if (deps_.session_manager() == nullptr) {
    log::warn(kLogTarget, "no quorval client; dropping envelope", {{"agent_id", envelope.runtime_id}});
    co_return;
  }
  std::vector<std::string> targets = co_await target_sessions(envelope.runtime_id);
  if (targets.empty()) {
    log::warn(kLogTarget, "agent has no bound session; dropping envelope",
              {{"agent_id", envelope.runtime_id}});
    co_return;
  }
  // Decided once per envelope, so every target session gets it with the same delivery guarantee.
  const bool durable = at_least_once(envelope);
  // Targets are served one after another, each through its own publish_live call, so the same
  // envelope carries a different event id in each session.
  for (std::string& session_id : targets) {
    std::vector<std::uint8_t> body = runtime::acp_live_transport::prepare_acp_event_body_for_live(envelope);
    asio::awaitable<void> publishing =
        publish_live(std::move(session_id), "acp.event", std::move(body), durable);
    co_await std::move(publishing);
  }
}

// A non-empty runtime_id is taken by target_sessions as the session id itself, without a look at
// the runtime manager. The payload is not an agent event, so at_least_once makes the send durable.
asio::awaitable<void> SessionMessaging::publish_session_event(std::string runtime_id,
                                                              kesh::SessionEvent event) {
  kesh::Envelope envelope;
  envelope.runtime_id = std::move(runtime_id);
  envelope.actor_id = deps_.actor_id;
  envelope.timestamp = runtime::unix_now();
  envelope.payload = kesh::Envelope::SessionEvent{std::move(event)};
  co_await publish_envelope_to_sessions(std::move(envelope));
}

asio::awaitable<std::optional<std::string>> SessionMessaging::post_system_notice(
    std::string session_id, std::string text, std::optional<std::string> metadata, std::string reply_to_id) {
  if (deps_.session_manager() == nullptr) co_return std::nullopt;

  quorval::Message message;
  message.message_id = new_event_id();
  // Copied rather than moved, because publish_live below still needs the session id to name the
  // topic.
  message.session_id = session_id;
  message.sender_actor_id = deps_.actor_id;
  message.kind = quorval::MessageKind::SYSTEM;
  message.content = std::move(text);
  message.created_at = runtime::unix_now();
  message.reply_to_message_id = std::move(reply_to_id);
  message.metadata_json = metadata.value_or(std::string{});
  // Kept aside before the message is moved into the body. This id names the message; the live
  // envelope around it gets a separate event id from publish_live.
  std::string message_id = message.message_id;

  quorval::SessionMessageEnvelope body;
  body.message = std::move(message);
  asio::awaitable<void> publishing =
      publish_live(std::move(session_id), "message.created", body.encode_to_bytes(), /*durable=*/true);
  co_await std::move(publishing);
  co_return message_id;
}

asio::awaitable<void> SessionMessaging::post_permission_notice(collab::PendingRequest request,
                                                               std::string state, std::string text) {
  // The state goes into the metadata for programs to read, the text is what the message shows. No
  // reply target is passed, so the notice stands alone in the session.
  std::string metadata = permission_notice_metadata(request.request, state);
  asio::awaitable<std::optional<std::string>> posting =
      post_system_notice(std::move(request.session_id), std::move(text), std::move(metadata));
  (void)co_await std::move(posting);
}

asio::awaitable<void> SessionMessaging::cancel_session_pending_permissions(std::string runtime_id,
                                                                           std::string session_id,
                                                                           bool publish) {
  // The requests leave the permission manager whatever the publish flag says. With publish false
  // they are dropped without any event to the sessions.
  std::vector<std::string> ids = deps_.permissions.take_pending_for_session(session_id);
  if (!publish) co_return;
  for (std::string& id : ids) {
    // An empty resolver says the daemon withdrew the request.
    asio::awaitable<void> publishing =
        publish_session_event(runtime_id, permission_resolved(std::move(id), false, std::string{}));
    co_await std::move(publishing);
  }
}

asio::awaitable<void> SessionMessaging::publish_auto_granted_permissions(std::string runtime_id,
                                                                         std::vector<std::string> request_ids,
                                                                         std::string resolver_id) {
  // The result of resolving is ignored, so a grant is published for each id given, even one the
  // manager no longer holds. Resolving must stay ahead of the publication, since the id is moved
  // into the event there.
  for (std::string& id : request_ids) {
    (void)deps_.permissions.try_resolve_permission(id);
    asio::awaitable<void> publishing =
        publish_session_event(runtime_id, permission_resolved(std::move(id), true, resolver_id));
    co_await std::move(publishing);
  }
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
