// The daemon's own writes into a session: live first, then the cloud; a
// failed step never skips the next one.

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/runtime_cursor/mentions.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/types/topics.hpp"
#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::collab {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::collab::session_manager";

// Each thread keeps its own generator, so it is set up once per thread and needs no lock; a single
// shared one would not be safe for concurrent use.
std::string new_uuid() {
  thread_local boost::uuids::random_generator generate;
  return boost::uuids::to_string(generate());
}

}  // namespace

std::string_view message_kind_word(quorval::MessageKind kind) {
  switch (kind) {
    case quorval::MessageKind::TEXT:
      return "text";
    case quorval::MessageKind::SYSTEM:
      return "system";
    case quorval::MessageKind::WORK_EVENT:
      return "work_event";
    case quorval::MessageKind::AGENT_THINKING:
      return "agent_thinking";
    case quorval::MessageKind::AGENT_TOOL_CALL:
      return "agent_tool_call";
    case quorval::MessageKind::AGENT_TOOL_RESULT:
      return "agent_tool_result";
    case quorval::MessageKind::AGENT_REPLY:
      return "agent_reply";
    // There is no default label, so a number that matches no enumerator leaves the switch as this
    // case does and also yields "unknown".
    case quorval::MessageKind::MESSAGE_KIND_UNKNOWN:
      break;
  }
  return "unknown";
}

// Builds one message and sends it along two paths, the live topic and the cloud insert, both
// carrying the same message id. The arguments are taken by value because the coroutine suspends in
// between and still reads them afterwards.
boost::asio::awaitable<CloudPersist> SessionManager::emit_session_message(
    EmittedMessage emitted, EmitFlags flags, std::shared_ptr<backend::Backend> backend) {
  quorval::Message message;
  message.message_id = new_uuid();
  message.session_id = emitted.session_id;
  message.sender_actor_id = emitted.sender_actor_id;
  message.kind = emitted.kind;
  message.content = emitted.content;
  message.created_at = runtime::unix_now();
  message.reply_to_message_id = emitted.reply_to_message_id;
  message.model = emitted.model;
  message.metadata_json = emitted.metadata_json;
  message.turn_id = emitted.turn_id;
  // The attachment list can be moved because nothing below reads it; the other fields are copied
  // since the cloud insert or the log lines need them later.
  message.attachment_urls = std::move(emitted.attachment_urls);
  // Copied out here because the message itself is moved into the envelope below, while the claim
  // and the cloud insert still need the id.
  const std::string message_id = message.message_id;
  // The claim comes before the publish: the coroutine suspends there, and the echo could arrive
  // before it resumes. The generated id is already lower case, the form that
  // should_process_message looks up.
  if (flags.claim_own) (void)dedup_.claim_message(emitted.session_id, message_id);

  quorval::SessionMessageEnvelope body;
  body.mention_actor_ids = runtime_cursor::parse_mention_actor_ids(emitted.metadata_json);
  body.message = std::move(message);

  // A session id that cannot form a topic costs only the live step; control still goes on to the
  // cloud step.
  auto topic = quorval::types::mqtt::session_live_topic(team_id_, emitted.session_id);
  if (!topic) {
    log::warn(kLogTarget, "publish_message failed",
              {{"e", topic.error().message()}, {"session_id", emitted.session_id}});
  } else {
    quorval::LiveEventEnvelope live;
    // The event has an id of its own, distinct from the message id inside the body.
    live.event_id = new_uuid();
    live.event_type = "message.created";
    live.session_id = emitted.session_id;
    live.actor_id = emitted.sender_actor_id;
    live.sent_at = runtime::unix_now();
    // The body is encoded first and carried as bytes, so a reader decodes the live envelope and
    // then the session envelope within it.
    live.body = body.encode_to_bytes();
    std::vector<std::uint8_t> payload = live.encode_to_bytes();
    // Local clients see the event even when the broker publication fails.
    if (live_tee_) live_tee_->send({.topic = *topic, .payload = payload});
    // The tee was given a copy, so the buffer can be moved now. Without retain, the broker does
    // not hand the event to those who subscribe later.
    auto published = co_await publisher_->publish(*topic, std::move(payload), /*retain=*/false,
                                                  /*durable=*/true);
    if (!published)
      log::warn(kLogTarget, "publish_message failed",
                {{"e", published.error().message()}, {"session_id", emitted.session_id}});
  }

  // Reached whatever the live step gave. If the publish fails and the insert succeeds, the result
  // is Persisted and the live failure shows only in the log.
  if (!flags.store_in_cloud) co_return CloudPersist::not_requested();
  // A null backend counts as a failure only when the cloud step was asked for.
  if (!backend) {
    log::warn(kLogTarget, "persist_backend requested but no backend", {{"session_id", emitted.session_id}});
    co_return CloudPersist::failed();
  }
  auto inserted = co_await backend->insert_message(
      message_id, team_id_, emitted.session_id, emitted.sender_actor_id, message_kind_word(emitted.kind),
      emitted.content, emitted.metadata_json, emitted.model, emitted.turn_id, emitted.reply_to_message_id,
      emitted.sequence);
  if (!inserted) {
    log::warn(kLogTarget, "backend insert_message failed", {{"e", inserted.error().message()}});
    co_return CloudPersist::failed();
  }
  co_return CloudPersist::persisted(message_id);
}

boost::asio::awaitable<CloudPersist> SessionManager::emit_agent_message(
    EmittedMessage message, bool store_in_cloud, std::shared_ptr<backend::Backend> backend) {
  // With claim_own false nothing is claimed for the new id here, so a first should_process_message
  // call for it can still return true.
  const EmitFlags flags{.claim_own = false, .store_locally = true, .store_in_cloud = store_in_cloud};
  co_return co_await emit_session_message(std::move(message), flags, std::move(backend));
}

}  // namespace keshd::daemon::collab
