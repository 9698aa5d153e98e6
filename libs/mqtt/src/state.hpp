#pragma once

// The protocol bookkeeping of one MQTT connection, with no I/O: which packet
// ids are in use, which outgoing publications wait for their
// acknowledgement, which wait for a slot in the in-flight window, and
// whether a ping is unanswered.
//
// Every call appends to an Output: the bytes to write, in order, and the
// events poll() yields, in order: an Incoming event for every packet read
// and an Outgoing notice for every packet written. A call that fails leaves
// the state and the Output as they were; the event loop ends the connection
// with "Mqtt state: {text}".
//
// The event loop feeds the CONNACK that opened the connection through
// handle_incoming too (after checking its return code), so it becomes an
// event like any other packet; a second CONNACK is an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "quorval/mqtt/packets.hpp"

namespace quorval::mqtt {

// What the request queue carries from RequestSender to the event loop.
struct PublishRequest {
  std::string topic;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string payload;
  // Returned in the Outgoing notice of this publish.
  std::optional<std::uint64_t> tag;
};
struct SubscribeRequest {
  std::vector<std::pair<std::string, QoS>> filters;
};
struct UnsubscribeRequest {
  std::string topic;
};
// PUBACK (QoS 1) or PUBREC (QoS 2) for a received publication; nothing for
// QoS 0.
struct AckRequest {
  Publish publish;
};
struct DisconnectRequest {};

using Request =
    std::variant<PublishRequest, SubscribeRequest, UnsubscribeRequest, AckRequest, DisconnectRequest>;

struct StateError {
  enum class Kind : std::uint8_t {
    // The peer broke the protocol: an acknowledgement for a packet id not
    // awaiting one, or a packet a client never receives.
    Protocol,
    // A ping went unanswered until the next one was due ("AwaitPingResp").
    AwaitPingResp,
    // A request that cannot become a packet: a publication larger than the
    // outgoing limit, a topic a publication cannot carry, an empty
    // subscription, a field over 65,535 bytes.
    InvalidRequest,
    // Every packet id is in use.
    NoPacketId,
  };
  std::string text;
  Kind kind = Kind::Protocol;
};

class MqttState {
 public:
  struct Output {
    std::string bytes;
    std::vector<Event> events;
  };

  // inflight_max: outgoing QoS 1 and 2 publications awaiting their
  // acknowledgement at once (at least 1 is used). manual_acks: incoming QoS 1
  // and 2 publications are acknowledged only through an AckRequest.
  // max_outgoing_packet: the largest publish packet, fixed header included.
  MqttState(std::uint16_t inflight_max, bool manual_acks, std::size_t max_outgoing_packet);

  std::expected<void, StateError> handle_request(Request request, Output& out);
  std::expected<void, StateError> handle_incoming(codec::Packet packet, Output& out);
  // Writes a PINGREQ; an error when the previous one is still unanswered.
  std::expected<void, StateError> handle_ping(Output& out);

  // Whether a QoS 1 or 2 publication would go out now rather than wait.
  bool can_send_publish() const;
  // Outgoing QoS 1 and 2 publications written and not yet acknowledged.
  std::size_t inflight() const { return inflight_; }
  // Outgoing publications waiting for a slot in the window.
  std::size_t waiting() const { return waiting_.size(); }

  // The connection ended. Sessions are clean, so the broker keeps nothing
  // for us and nothing is retransmitted: in-flight and waiting publications
  // are dropped and their packet ids freed. Callers re-publish what still
  // matters (the daemon's outbox does, from its durable store).
  void reset();

 private:
  // What an outgoing packet id waits for.
  enum class Await : std::uint8_t { Nothing, PubAck, PubRec, PubComp, SubAck, UnsubAck };

  bool has_free_pkid() const { return pkids_in_use_ < 65535; }
  std::expected<std::uint16_t, StateError> next_pkid();
  void take_pkid(std::uint16_t pkid, Await await);
  // Frees an answered packet id; a freed publish slot sends what waits.
  void release_pkid(std::uint16_t pkid, Output& out);
  void send_publish(Publish publish, std::optional<std::uint64_t> tag, Output& out);
  void send_waiting(Output& out);

  std::uint16_t inflight_max_;
  bool manual_acks_;
  std::size_t max_outgoing_packet_;

  std::array<Await, 65536> awaiting_{};
  std::uint16_t last_pkid_ = 0;
  std::size_t pkids_in_use_ = 0;
  std::size_t inflight_ = 0;
  std::deque<std::pair<Publish, std::optional<std::uint64_t>>> waiting_;  // with their tags
  bool await_pingresp_ = false;
  bool connack_seen_ = false;
};

}  // namespace quorval::mqtt
