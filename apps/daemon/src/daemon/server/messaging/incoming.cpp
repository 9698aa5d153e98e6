// The first routing of one inbound broker message.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;
namespace incoming = mqtt::subscriber::incoming;
namespace disposition = mqtt::supervisor::disposition;

constexpr std::string_view kSupportModeRefusal =
    "support_mode: this agent only takes requests from its own machine";

// Acknowledges the message. It also answers messages that are dropped on purpose, since delivering
// those again would change nothing.
InboundOutcome handled() {
  return disposition::Ack{};
}
// For payloads that cannot be decoded or lack their message: another delivery would bring the same
// bytes, so they are set aside with a reason instead of retried.
InboundOutcome rejected(std::string reason) {
  return disposition::DeadLetter{std::move(reason)};
}

// Empty parts are kept, so "a//b" gives "a", "" and "b", and an empty text gives one empty part.
// The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The envelope's own list when it has one, else the message metadata's.
std::vector<std::string> mention_ids(const quorval::SessionMessageEnvelope& envelope) {
  // A non-empty list replaces the metadata's list completely; the two are never joined.
  if (!envelope.mention_actor_ids.empty()) return envelope.mention_actor_ids;
  std::vector<std::string> ids;
  // The caller must have checked that the envelope holds a message. Parsing is told not to throw:
  // broken JSON gives a discarded value, which is no object and so ends as an empty list.
  const nlohmann::json metadata = nlohmann::json::parse(envelope.message->metadata_json, nullptr, false);
  if (!metadata.is_object()) return ids;
  auto found = metadata.find("mention_actor_ids");
  if (found == metadata.end() || !found->is_array()) return ids;
  // Entries that are not strings are skipped without failing the rest: ["a", 7, "b"] gives "a" and
  // "b".
  for (const nlohmann::json& id : *found)
    if (id.is_string()) ids.push_back(id.get<std::string>());
  return ids;
}

}  // namespace

// Picks the handler by the kind of message and returns what the broker side should do with it.
// Only notifies and live session messages can end in anything but an acknowledgement; an RPC
// request is acknowledged even when it was ignored or its answer could not be published.
asio::awaitable<InboundOutcome> SessionMessaging::handle_incoming(IncomingMessage message) {
  if (auto* request = std::get_if<incoming::RpcRequest>(&message)) {
    co_await handle_rpc_request(std::move(request->topic), std::move(request->payload));
    co_return handled();
  }
  if (auto* response = std::get_if<incoming::RpcResponse>(&message)) {
    if (deps_.handle_rpc_response) {
      asio::awaitable<void> delivering =
          deps_.handle_rpc_response(std::move(response->topic), std::move(response->payload));
      co_await std::move(delivering);
    } else {
      log::debug(kLogTarget, "rpc response with no waiting client; acknowledged",
                 {{"topic", response->topic}});
    }
    co_return handled();
  }
  if (auto* notify = std::get_if<incoming::Notify>(&message)) {
    co_return co_await handle_notify(std::move(notify->actor_id), std::move(notify->payload));
  }
  if (auto* live = std::get_if<incoming::SessionLive>(&message)) {
    co_return co_await handle_session_live(std::move(live->session_id), std::move(live->payload));
  }
  if (auto* inbox = std::get_if<incoming::Inbox>(&message)) {
    // Both cases are acknowledged without reading the payload; only the log entry differs.
    if (inbox->actor_id != deps_.actor_id) {
      log::warn(kLogTarget, "agent inbox message for another actor; dropping",
                {{"addressed", inbox->actor_id}, {"mine", deps_.actor_id}});
      co_return handled();
    }
    log::debug(kLogTarget, "agent inbox row acknowledged",
               {{"payload_bytes", std::to_string(inbox->payload.size())}});
    co_return handled();
  }
  if (auto* hint = std::get_if<incoming::SyncHint>(&message)) {
    log::debug(kLogTarget, "knowledge sync hint acknowledged", {{"team_id", hint->team_id}});
    co_return handled();
  }
  // The one kind left after the tests above. A new kind added to the variant without its own
  // branch would make this std::get throw std::bad_variant_access.
  auto& command = std::get<incoming::RuntimeCommand>(message);
  co_return co_await handle_runtime_command(std::move(command.actor_id), std::move(command.runtime_id),
                                            std::move(command.envelope));
}

// Ends without an answer when the payload does not decode, the topic names another actor or no
// response topic can be built. Past these checks exactly one response is published, be it a
// refusal or the dispatcher's result.
asio::awaitable<void> SessionMessaging::handle_rpc_request(std::string topic,
                                                           std::vector<std::uint8_t> payload) {
  auto decoded = quorval::RpcRequest::decode(payload);
  if (!decoded) {
    // No request id is known, so nothing can be answered.
    log::warn(kLogTarget, "failed to decode RpcRequest: " + decoded.error().to_string(), {{"topic", topic}});
    co_return;
  }
  quorval::RpcRequest request = std::move(*decoded);

  const std::vector<std::string_view> segments = split(topic, '/');
  // The form compared is kesh/team/actor/rpc/req. For "kesh/t1/a1/rpc/req" the third part is "a1",
  // so a daemon whose actor id is "a2" leaves the request alone.
  if (segments.size() == 5 && segments[0] == "kesh" && segments[3] == "rpc" && segments[4] == "req" &&
      segments[2] != deps_.actor_id) {
    log::warn(kLogTarget, "ignoring RpcRequest routed to a different actor",
              {{"topic", topic}, {"expected_actor", deps_.actor_id}});
    co_return;
  }

  // Built before the request is dispatched, so a request that could never be answered has no
  // effect either.
  std::expected<std::string, quorval::types::mqtt::TopicError> response_topic =
      quorval::types::mqtt::rpc_res_topic_for(deps_.topics().team_id(), request.requester_actor_id);
  if (!response_topic) {
    // A requester id that is no topic level would aim the answer elsewhere.
    log::warn(kLogTarget, "RpcRequest names a requester that cannot have a response topic; dropping",
              {{"topic", topic}, {"requester_actor_id", request.requester_actor_id}});
    co_return;
  }

  quorval::RpcResponse response;
  // Asked anew for each request, so a change of mode applies from the next one on. A missing
  // callback counts as off.
  if (deps_.support_mode && deps_.support_mode()) {
    log::warn(kLogTarget, "support mode: refusing an RPC from the broker",
              {{"topic", topic}, {"requester_actor_id", request.requester_actor_id}});
    // The dispatcher does not run in this branch, so the fields that let the requester match the
    // answer are copied here. It gets a clear refusal instead of waiting for an answer that never
    // comes.
    response.request_id = request.request_id;
    response.requester_client_id = request.requester_client_id;
    response.requester_actor_id = request.requester_actor_id;
    response.success = false;
    response.error = std::string(kSupportModeRefusal);
  } else {
    asio::awaitable<quorval::RpcResponse> dispatching = deps_.dispatch_rpc_request(std::move(request));
    response = co_await std::move(dispatching);
  }

  // Logs the id from the response, because the request has been moved into the dispatcher by now.
  log::info(kLogTarget, "publishing RpcResponse",
            {{"request_id", response.request_id},
             {"res_topic", *response_topic},
             {"success", response.success ? "true" : "false"}});
  // Not retained: the answer belongs to one request, and a retained one would also reach whoever
  // subscribes to the topic later.
  asio::awaitable<PublisherResult> publishing = deps_.publisher->publish(
      *response_topic, response.encode_to_bytes(), /*retain=*/false, /*durable=*/true);
  PublisherResult published = co_await std::move(publishing);
  // Only logged. The request has already been carried out, and it is not handed back for another
  // delivery, which could carry it out twice.
  if (!published) log::warn(kLogTarget, "failed to publish RpcResponse: " + published.error().message());
}

// Treats failures by whether time can help: a payload that does not decode is rejected for good,
// while a failed cloud fetch or a failed insert asks for a retry.
asio::awaitable<InboundOutcome> SessionMessaging::handle_notify(std::string actor_id,
                                                                std::vector<std::uint8_t> payload) {
  auto notify = quorval::Notify::decode(payload);
  if (!notify) {
    log::warn(kLogTarget, "failed to decode actor notify payload as Notify",
              {{"err", notify.error().to_string()}});
    co_return rejected("invalid Notify: " + notify.error().to_string());
  }
  // For a membership refresh the hint is the id of the session to fetch. Other event types, or a
  // refresh without a hint, need no work here.
  if (notify->event_type != "membership.refresh" || notify->refresh_hint.empty()) co_return handled();
  if (!deps_.backend) {
    log::debug(kLogTarget, "membership refresh acknowledged without a cloud",
               {{"session_id", notify->refresh_hint}});
    co_return handled();
  }

  std::string session_id = std::move(notify->refresh_hint);
  backend::Pending<backend::records::BackendSessionAndParticipants> fetching =
      deps_.backend->fetch_session_with_participants(session_id);
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    log::warn(kLogTarget, "failed to fetch cloud session after membership.refresh notify",
              {{"err", fetched.error().message()}, {"actor_id", actor_id}, {"session_id", session_id}});
    co_return disposition::RetryLater{};
  }
  if (deps_.session_manager() == nullptr) co_return handled();
  if (!deps_.insert_session_from_backend) {
    log::debug(kLogTarget, "fetched session not stored: no session store", {{"session_id", session_id}});
    co_return handled();
  }
  asio::awaitable<std::expected<void, std::string>> inserting =
      deps_.insert_session_from_backend(std::move(*fetched));
  std::expected<void, std::string> inserted = co_await std::move(inserting);
  if (!inserted) {
    log::warn(kLogTarget, "failed to ingest cloud session after membership.refresh notify",
              {{"err", inserted.error()}, {"actor_id", actor_id}, {"session_id", session_id}});
    // A retry starts over with the fetch, so it stores the session as the cloud knows it then, not
    // the copy that failed now.
    co_return disposition::RetryLater{};
  }
  co_return handled();
}

// Unwraps two layers: the live envelope first and then, for a created message, the session message
// in its body. A layer that does not decode is rejected; a message that passes both goes to the
// routing callback together with its mentions.
asio::awaitable<InboundOutcome> SessionMessaging::handle_session_live(std::string session_id,
                                                                      std::vector<std::uint8_t> payload) {
  const std::string team = deps_.topics().team_id();
  const std::string team_field = team.empty() ? "<none>" : team;
  log::info(kLogTarget, "session/live message received",
            {{"session_id", session_id},
             {"daemon_actor_id", deps_.actor_id},
             {"daemon_team_id", team_field},
             {"payload_bytes", std::to_string(payload.size())}});
  auto envelope = quorval::LiveEventEnvelope::decode(payload);
  if (!envelope) {
    log::warn(kLogTarget, "LiveEventEnvelope decode FAILED",
              {{"session_id", session_id}, {"err", envelope.error().to_string()}});
    co_return rejected("invalid LiveEventEnvelope");
  }
  log::info(kLogTarget, "LiveEventEnvelope decoded",
            {{"session_id", session_id},
             {"event_type", envelope->event_type},
             {"event_id", envelope->event_id},
             {"body_bytes", std::to_string(envelope->body.size())}});
  // Other event types are acknowledged before their body is decoded, so a body in another format
  // is never rejected as a broken session message.
  if (envelope->event_type != "message.created") co_return handled();

  auto body = quorval::SessionMessageEnvelope::decode(envelope->body);
  if (!body) {
    log::warn(kLogTarget, "SessionMessageEnvelope decode failed",
              {{"session_id", session_id}, {"err", body.error().to_string()}});
    co_return rejected("invalid SessionMessageEnvelope: " + body.error().to_string());
  }
  // This check also keeps the two later uses valid: mention_ids and the routing call both
  // dereference the inner message.
  if (!body->message) {
    log::warn(kLogTarget, "SessionMessageEnvelope without inner message; dropping",
              {{"session_id", session_id}});
    co_return rejected("SessionMessageEnvelope has no message");
  }
  if (!deps_.route_session_message) {
    log::debug(kLogTarget, "session message acknowledged without routing", {{"session_id", session_id}});
    co_return handled();
  }
  // Taken before the routing call, which moves the message out of the body; the metadata that may
  // hold the mentions goes with it.
  std::vector<std::string> mentions = mention_ids(*body);
  asio::awaitable<void> routing =
      deps_.route_session_message(std::move(session_id), std::move(*body->message), std::move(mentions));
  co_await std::move(routing);
  co_return handled();
}

// Every path ends in an acknowledgement, also when no agent is found or no handler is set, so a
// command is not delivered again on account of its outcome here.
asio::awaitable<InboundOutcome> SessionMessaging::handle_runtime_command(
    std::string actor_id, std::string runtime_id, kesh::RuntimeCommandEnvelope envelope) {
  // The envelope's actor id wins over the one passed beside it. Both are trimmed, so an envelope
  // id of blanks only counts as missing and the other is used.
  std::string hint(text::trim(envelope.actor_id));
  if (hint.empty()) hint = std::string(text::trim(actor_id));

  std::optional<std::string> agent_id;
  {
    // Only the resolved id leaves this block. The lock is released before the handler is awaited,
    // so a long command does not keep others from the runtime manager.
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
    if (!manager) co_return handled();
    agent_id = (*manager)->resolve_command_agent_id(runtime_id, hint);
  }
  if (!agent_id) {
    log::warn(kLogTarget, "runtime command address resolved to no agent; dropping",
              {{"addressed", runtime_id}});
    co_return handled();
  }
  if (*agent_id != runtime_id)
    log::info(kLogTarget, "resolved runtime command address to spawn key",
              {{"addressed", runtime_id}, {"agent_id", *agent_id}});
  if (!deps_.handle_agent_command) {
    log::debug(kLogTarget, "runtime command acknowledged without a handler", {{"agent_id", *agent_id}});
    co_return handled();
  }
  // The handler gets the resolved agent id, not the addressed one, since the two may differ.
  asio::awaitable<void> handling = deps_.handle_agent_command(std::move(envelope), std::move(*agent_id));
  co_await std::move(handling);
  co_return handled();
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
