/*
 * Sorts received publications by topic and, separately, finds the id a frame carries for
 * de-duplication. parse_incoming copies a publication into a frame and hands it to parse_frame,
 * which tests topic shapes in a fixed order and returns the first match. stable_message_id does
 * not use that result: it tests the topic again with looser rules, so a frame can have an id and
 * still be dropped by parse_frame.
 */
#include "mqtt/subscriber/incoming.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::mqtt::subscriber {
namespace {

constexpr std::string_view kLogTarget = "keshd::mqtt::subscriber";

bool starts_with_kesh(std::string_view topic) {
  return topic.starts_with("kesh/");
}

// Pieces between "/" separators, empty ones included.
std::vector<std::string_view> segments(std::string_view topic) {
  // Yields one piece more than there are slashes: "kesh/t1//" gives "kesh", "t1", "" and "". The
  // pieces are views into the topic and must not outlive it.
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t slash = topic.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(topic.substr(start));
      return out;
    }
    out.push_back(topic.substr(start, slash - start));
    start = slash + 1;
  }
}

// Segment `n`, counted from 1.
std::string segment(const std::vector<std::string_view>& parts, std::size_t n) {
  // Throws std::out_of_range when there is no such segment, so callers check the count first.
  return std::string(parts.at(n - 1));
}

Dropped unknown_topic() {
  return Dropped{Dropped::Reason::UnknownTopic, {}};
}

// An empty id becomes none; otherwise all frames without an id would share the key "" and look
// like duplicates of one another.
std::optional<std::string> non_empty(std::string id) {
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

Classified parse_frame(const IncomingFrame& frame) {
  const std::string_view topic = frame.topic;
  if (topic.size() <= 4) return std::unexpected(unknown_topic());
  const bool kesh = starts_with_kesh(topic);

  // No segment count is checked here, so a topic of any depth with this ending is taken as RPC
  // before the rules below see it.
  if (kesh && topic.size() >= 8) {
    if (topic.ends_with("/rpc/req")) return incoming::RpcRequest{frame.topic, frame.payload};
    if (topic.ends_with("/rpc/res")) return incoming::RpcResponse{frame.topic, frame.payload};
  }
  const auto parts = segments(topic);
  // The size test must precede the indexing. For kesh/t1/session/s1/live segment 4 gives s1.
  if (kesh && parts.size() == 5 && parts[2] == "session" && parts[4] == "live")
    return incoming::SessionLive{segment(parts, 4), frame.payload};
  if (kesh && topic.ends_with("/inbox") && parts.size() == 4)
    return incoming::Inbox{segment(parts, 3), frame.payload};
  if (kesh && topic.ends_with("/notify") && parts.size() == 4)
    return incoming::Notify{segment(parts, 3), frame.payload};
  if (kesh && parts.size() == 4 && parts[2] == "sync" && parts[3] == "knowledge")
    return incoming::SyncHint{segment(parts, 2), "knowledge", frame.payload};
  // The kesh prefix is not required here. The searches are a quick filter; the position of
  // "runtime" decides, so in x/t1/a1/runtime/r1/commands the actor is a1 and the runtime r1.
  if (topic.find("/runtime/") != std::string_view::npos && topic.ends_with("/commands") &&
      parts.size() == 6 && parts[3] == "runtime") {
    auto envelope = kesh::RuntimeCommandEnvelope::decode(frame.payload);
    if (!envelope) {
      std::string error = envelope.error().to_string();
      // Logged before the text is moved into the result.
      log::warn(kLogTarget, "failed to decode RuntimeCommandEnvelope: " + error);
      return std::unexpected(Dropped{Dropped::Reason::UndecodablePayload, std::move(error)});
    }
    return incoming::RuntimeCommand{segment(parts, 3), segment(parts, 5), std::move(*envelope)};
  }
  return std::unexpected(unknown_topic());
}

Classified parse_incoming(const quorval::mqtt::Publish& publication) {
  IncomingFrame frame;
  frame.topic = publication.topic;
  frame.payload.assign(publication.payload.begin(), publication.payload.end());
  frame.retained = publication.retain;
  return parse_frame(frame);
}

// Matches by ending and substring, without the prefix or segment counts that parse_frame demands.
std::optional<std::string> stable_message_id(const IncomingFrame& frame) {
  const std::string_view topic = frame.topic;
  const std::span<const std::uint8_t> payload = frame.payload;

  if (topic.size() >= 8 && topic.ends_with("/rpc/req")) {
    auto request = quorval::RpcRequest::decode(payload);
    if (!request) return std::nullopt;
    return non_empty(std::move(request->request_id));
  }
  if (topic.find("/session/") != std::string_view::npos && topic.ends_with("/live")) {
    auto live = quorval::LiveEventEnvelope::decode(payload);
    if (!live) return std::nullopt;
    // The event's own id wins. With an empty event_id and a body whose message_id is m7, the
    // result is m7; a body that does not decode or holds no message gives none.
    if (!live->event_id.empty()) return std::move(live->event_id);
    auto body = quorval::SessionMessageEnvelope::decode(live->body);
    if (!body || !body->message) return std::nullopt;
    return non_empty(std::move(body->message->message_id));
  }
  if (topic.size() >= 7 && topic.ends_with("/notify")) {
    auto envelope = quorval::SessionMessageEnvelope::decode(payload);
    if (!envelope || !envelope->message) return std::nullopt;
    return non_empty(std::move(envelope->message->message_id));
  }
  if (topic.size() >= 9 && topic.find("/runtime/") != std::string_view::npos &&
      topic.ends_with("/commands")) {
    auto envelope = kesh::RuntimeCommandEnvelope::decode(payload);
    if (!envelope) return std::nullopt;
    // Like the other branches, a failed decode gives none without a log line; parse_frame is what
    // warns about it.
    return non_empty(std::move(envelope->command_id));
  }
  return std::nullopt;
}

}  // namespace keshd::mqtt::subscriber
