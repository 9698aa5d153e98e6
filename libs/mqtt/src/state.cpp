/*
 * Turns requests, received packets and pings into bytes to write and events to report, around one
 * table that says which answer each packet id awaits. A QoS 1 or 2 publication takes an id and a
 * window slot, or joins waiting_; its last acknowledgement comes in through handle_incoming, frees
 * both and lets send_waiting go on. The counters pkids_in_use_ and inflight_ mirror the table and
 * must change together with it. Nothing here locks, so calls on one object must not overlap.
 */
#include "state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "utf8.hpp"

namespace quorval::mqtt {
namespace {

std::unexpected<StateError> fail(StateError::Kind kind, std::string text) {
  return std::unexpected(StateError{std::move(text), kind});
}

std::unexpected<StateError> invalid(std::string text) {
  return fail(StateError::Kind::InvalidRequest, std::move(text));
}

std::unexpected<StateError> unsolicited(std::string_view what, std::uint16_t pkid) {
  return fail(StateError::Kind::Protocol, fmt::format("Unsolicited {} pkid: {}", what, pkid));
}

// A topic name or filter the codec can carry and a broker will read.
std::expected<void, StateError> check_topic_text(std::string_view topic, std::string_view what) {
  if (topic.empty()) return invalid(fmt::format("empty {}", what));
  // MQTT puts a two-byte length before each string, which is where this limit comes from.
  if (topic.size() > codec::kMaxFieldLength) return invalid(fmt::format("{} longer than 65535 bytes", what));
  if (!is_mqtt_utf8(topic)) return invalid(fmt::format("invalid UTF-8 in {}", what));
  return {};
}

// What the broker sent, as the event poll() yields.
void emit(MqttState::Output& out, decltype(Incoming::packet) packet) {
  Event event(std::in_place_type<Incoming>, Incoming{std::move(packet)});
  out.events.push_back(std::move(event));
}

// Adds the bytes and the notice in one step, so both keep the same order. Packets without an id
// pass 0.
void write(const codec::Packet& packet, OutgoingKind kind, std::uint16_t pkid, MqttState::Output& out,
           std::optional<std::uint64_t> tag = std::nullopt) {
  codec::encode(packet, out.bytes);
  out.events.emplace_back(Outgoing{kind, pkid, tag});
}

}  // namespace

// A window of 0 would leave QoS 1 and 2 publications waiting for good, so it is raised to 1.
MqttState::MqttState(std::uint16_t inflight_max, bool manual_acks, std::size_t max_outgoing_packet)
    : inflight_max_(std::max<std::uint16_t>(inflight_max, 1)),
      manual_acks_(manual_acks),
      max_outgoing_packet_(max_outgoing_packet) {}

// Both limits matter: subscriptions take ids too, so the window can have room while no id is free.
bool MqttState::can_send_publish() const {
  return inflight_ < inflight_max_ && has_free_pkid();
}

// The flags matter as much as the table: a leftover await_pingresp_ would fail the next
// connection's first ping, and a leftover connack_seen_ would refuse its CONNACK.
void MqttState::reset() {
  awaiting_.fill(Await::Nothing);
  last_pkid_ = 0;
  pkids_in_use_ = 0;
  inflight_ = 0;
  waiting_.clear();
  await_pingresp_ = false;
  connack_seen_ = false;
}

std::expected<std::uint16_t, StateError> MqttState::next_pkid() {
  // Round robin over 1..65535, skipping ids that still await an answer, so a
  // late acknowledgement can never be taken for a newer packet's.
  if (!has_free_pkid()) return fail(StateError::Kind::NoPacketId, "every packet id is in use");
  // The check above guarantees a free id, so the loop ends. Id 0 is not allowed in MQTT, so 1
  // follows 65535: with last_pkid_ at 65535 and id 1 still in use, the result is 2. The id is not
  // reserved until take_pkid.
  std::uint16_t id = last_pkid_;
  do {
    id = id == 65535 ? 1 : static_cast<std::uint16_t>(id + 1);
  } while (awaiting_[id] != Await::Nothing);
  last_pkid_ = id;
  return id;
}

// The id must be free, as next_pkid returns it; taking one in use would count it twice.
void MqttState::take_pkid(std::uint16_t pkid, Await await) {
  awaiting_[pkid] = await;
  ++pkids_in_use_;
}

void MqttState::release_pkid(std::uint16_t pkid, Output& out) {
  const Await was = awaiting_[pkid];
  awaiting_[pkid] = Await::Nothing;
  --pkids_in_use_;
  // Only the last answer to a publication opens the window: PUBACK for QoS 1, PUBCOMP for QoS 2. A
  // SUBACK or UNSUBACK frees just the id.
  if (was == Await::PubAck || was == Await::PubComp) --inflight_;
  // A freed id may be the one a waiting publication needed, whatever it was.
  send_waiting(out);
}

void MqttState::send_publish(Publish publish, std::optional<std::uint64_t> tag, Output& out) {
  // QoS 0 skips this block: it keeps pkid 0 and takes no slot, as no answer will come.
  if (publish.qos != QoS::AtMostOnce) {
    publish.pkid = *next_pkid();  // callers check can_send_publish() first
    take_pkid(publish.pkid, publish.qos == QoS::AtLeastOnce ? Await::PubAck : Await::PubRec);
    ++inflight_;
  }
  const std::uint16_t pkid = publish.pkid;
  write(publish, OutgoingKind::Publish, pkid, out, tag);
}

// Sends in arrival order until the window or the ids run out. With one free slot and three
// waiting, one goes out and two stay.
void MqttState::send_waiting(Output& out) {
  while (!waiting_.empty() && can_send_publish()) {
    send_publish(std::move(waiting_.front().first), waiting_.front().second, out);
    waiting_.pop_front();
  }
}

// Each branch makes its checks before it changes the state or the output, so a refused request
// costs no packet id.
std::expected<void, StateError> MqttState::handle_request(Request request, Output& out) {
  if (auto* r = std::get_if<PublishRequest>(&request)) {
    if (auto ok = check_topic_text(r->topic, "topic"); !ok) return ok;
    if (r->topic.find_first_of("+#") != std::string::npos) return invalid("wildcard in a publish topic");
    Publish publish{false, r->qos, r->retain, std::move(r->topic), 0, std::move(r->payload)};
    // The packet id is not chosen yet; its two bytes count all the same.
    const std::size_t size = codec::encoded_size(publish);
    // The fixed header is one type byte and at most four length bytes, hence 1 + 4 on top of the
    // largest remaining length.
    if (size > max_outgoing_packet_ || size > 1 + 4 + codec::kMaxRemainingLength)
      return invalid(fmt::format("publish of {} bytes is larger than the limit of {} bytes", size,
                                 max_outgoing_packet_));
    // The waiting_.empty() test stops a new QoS 1 or 2 publication from overtaking those already
    // waiting. QoS 0 needs neither id nor slot, so it may pass them.
    if (publish.qos == QoS::AtMostOnce || (waiting_.empty() && can_send_publish()))
      send_publish(std::move(publish), r->tag, out);
    else
      waiting_.emplace_back(std::move(publish), r->tag);
    return {};
  }
  if (auto* r = std::get_if<SubscribeRequest>(&request)) {
    if (r->filters.empty()) return invalid("subscribe without a topic filter");
    // Two bytes for the packet id, then for each filter two length bytes, its text and one QoS
    // byte: the single filter a/b gives 2 + 2 + 3 + 1 = 8.
    std::size_t remaining = 2;
    for (const auto& [filter, qos] : r->filters) {
      if (auto ok = check_topic_text(filter, "topic filter"); !ok) return ok;
      remaining += 2 + filter.size() + 1;
    }
    if (remaining > codec::kMaxRemainingLength) return invalid("subscribe packet too large");
    auto pkid = next_pkid();
    if (!pkid) return std::unexpected(pkid.error());
    take_pkid(*pkid, Await::SubAck);
    write(codec::Subscribe{*pkid, std::move(r->filters)}, OutgoingKind::Subscribe, *pkid, out);
    return {};
  }
  if (auto* r = std::get_if<UnsubscribeRequest>(&request)) {
    if (auto ok = check_topic_text(r->topic, "topic filter"); !ok) return ok;
    auto pkid = next_pkid();
    if (!pkid) return std::unexpected(pkid.error());
    take_pkid(*pkid, Await::UnsubAck);
    std::vector<std::string> topics;
    topics.push_back(std::move(r->topic));
    write(codec::Unsubscribe{*pkid, std::move(topics)}, OutgoingKind::Unsubscribe, *pkid, out);
    return {};
  }
  if (auto* r = std::get_if<AckRequest>(&request)) {
    const std::uint16_t pkid = r->publish.pkid;
    // The id was chosen by the broker, so awaiting_ is not touched: each direction numbers its own
    // packets.
    if (r->publish.qos == QoS::AtLeastOnce) write(PubAck{pkid}, OutgoingKind::PubAck, pkid, out);
    if (r->publish.qos == QoS::ExactlyOnce) write(PubRec{pkid}, OutgoingKind::PubRec, pkid, out);
    return {};
  }
  // Only a DisconnectRequest gets this far. The bookkeeping stays as it is until reset().
  write(codec::Disconnect{}, OutgoingKind::Disconnect, 0, out);
  return {};
}

std::expected<void, StateError> MqttState::handle_incoming(codec::Packet packet, Output& out) {
  // Each branch checks before it appends anything, and the event goes before
  // the reply: what the broker sent comes before what we write back.
  return std::visit(
      [this, &out](auto& p) -> std::expected<void, StateError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnAck>) {
          if (connack_seen_) return fail(StateError::Kind::Protocol, "Unexpected packet: ConnAck");
          connack_seen_ = true;
          emit(out, p);
        } else if constexpr (std::is_same_v<T, Publish>) {
          // Copied first, because emit takes the packet away before the reply is written.
          const std::uint16_t pkid = p.pkid;
          const QoS qos = p.qos;
          emit(out, std::move(p));
          if (!manual_acks_ && qos == QoS::AtLeastOnce) write(PubAck{pkid}, OutgoingKind::PubAck, pkid, out);
          if (!manual_acks_ && qos == QoS::ExactlyOnce) write(PubRec{pkid}, OutgoingKind::PubRec, pkid, out);
        } else if constexpr (std::is_same_v<T, PubAck>) {
          // Id 0 is never handed out, so its entry stays Nothing and an answer carrying it is
          // refused too.
          if (awaiting_[p.pkid] != Await::PubAck) return unsolicited("puback", p.pkid);
          emit(out, p);
          release_pkid(p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubRec>) {
          if (awaiting_[p.pkid] != Await::PubRec) return unsolicited("pubrec", p.pkid);
          // The id and the window slot stay taken until PUBCOMP. A repeated PUBREC then finds
          // PubComp here and is refused.
          awaiting_[p.pkid] = Await::PubComp;
          emit(out, p);
          write(PubRel{p.pkid}, OutgoingKind::PubRel, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubRel>) {
          // The release of a QoS 2 publication we received is always
          // completed, as the protocol asks.
          emit(out, p);
          write(PubComp{p.pkid}, OutgoingKind::PubComp, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubComp>) {
          if (awaiting_[p.pkid] != Await::PubComp) return unsolicited("pubcomp", p.pkid);
          emit(out, p);
          release_pkid(p.pkid, out);
        } else if constexpr (std::is_same_v<T, SubAck>) {
          if (awaiting_[p.pkid] != Await::SubAck) return unsolicited("suback", p.pkid);
          const std::uint16_t pkid = p.pkid;
          emit(out, std::move(p));
          // Must follow emit: releasing the id may write waiting publications, and their notices
          // belong after the answer that made room for them.
          release_pkid(pkid, out);
        } else if constexpr (std::is_same_v<T, UnsubAck>) {
          if (awaiting_[p.pkid] != Await::UnsubAck) return unsolicited("unsuback", p.pkid);
          emit(out, p);
          release_pkid(p.pkid, out);
        } else if constexpr (std::is_same_v<T, PingResp>) {
          await_pingresp_ = false;
          emit(out, p);
        } else {
          // CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ, DISCONNECT: a broker
          // never sends these to a client.
          return fail(StateError::Kind::Protocol,
                      fmt::format("Unexpected packet: {}", codec::packet_name(p)));
        }
        return {};
      },
      packet);
}

// The caller's ping interval is also the time limit for the answer: a second call before the
// PINGRESP fails and writes nothing.
std::expected<void, StateError> MqttState::handle_ping(Output& out) {
  if (await_pingresp_) return fail(StateError::Kind::AwaitPingResp, "AwaitPingResp");
  await_pingresp_ = true;
  write(codec::PingReq{}, OutgoingKind::PingReq, 0, out);
  return {};
}

}  // namespace quorval::mqtt
