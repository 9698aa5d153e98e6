// The protocol state of one connection: packet ids, the in-flight window,
// the QoS 1 and 2 exchanges, acknowledgements, pings and reset.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec.hpp"
#include "hex.hpp"
#include "state.hpp"

namespace quorval::mqtt {
namespace {

using test_hex::bytes;
using test_hex::hex;
using Output = MqttState::Output;

// Drives the protocol state directly, without a network: requests, received packets and pings go
// in, and each call appends its events and the bytes to write to an Output. An Output reused
// across calls accumulates, so tests that care about one step pass a fresh one. Publishes,
// subscribes and unsubscribes draw packet ids from one sequence that starts at 1, and the matching
// acknowledgement frees the id. The constructor takes the in-flight window, whether
// acknowledgements are manual, and the packet size limit. This limit of 4 MiB is large enough to
// stay out of the way; the tests about size use 100 bytes instead.
constexpr std::size_t kLimit = 4 * 1024 * 1024;

// Every packet in the bytes an Output asks to write.
std::vector<codec::Packet> written(const Output& out) {
  std::vector<codec::Packet> packets;
  std::string_view rest = out.bytes;
  while (!rest.empty()) {
    // The result has two levels, a decode error outside and an absent packet inside. Bytes the
    // state wrote must pass both.
    auto decoded = codec::decode(rest, kLimit);
    EXPECT_TRUE(decoded && *decoded) << "the state wrote bytes that do not decode: " << hex(rest);
    // EXPECT_TRUE records a failure but carries on, so without this break the lines below would
    // read a packet that is not there.
    if (!decoded || !*decoded) break;
    packets.push_back((*decoded)->first);
    // The second member is the number of bytes the packet took; dropping them leaves rest at the
    // start of the next packet.
    rest.remove_prefix((*decoded)->second);
  }
  return packets;
}

PublishRequest publish(QoS qos, std::string payload = "p", std::string topic = "kesh/t/a/out") {
  return PublishRequest{std::move(topic), qos, false, std::move(payload)};
}

// Packets that carry no id, such as a QoS 0 publish, a ping or a disconnect, are reported with id
// 0.
Event outgoing(OutgoingKind kind, std::uint16_t pkid) {
  return Outgoing{kind, pkid};
}

template <typename P>
Event incoming(P packet) {
  return Incoming{std::move(packet)};
}

TEST(Window, TheHundredAndFirstPublishWaitsAndGoesWhenAnAckFreesASlot) {
  MqttState state(100, true, kLimit);
  Output out;
  for (int i = 1; i <= 101; ++i)
    ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce, "m" + std::to_string(i)), out));

  // The 101st request succeeded too but left no event: a waiting publish is announced only when it
  // is written.
  ASSERT_EQ(out.events.size(), 100u);
  for (std::uint16_t i = 1; i <= 100; ++i)
    EXPECT_EQ(out.events[i - 1], outgoing(OutgoingKind::Publish, i));
  EXPECT_EQ(written(out).size(), 100u);
  EXPECT_EQ(state.inflight(), 100u);
  EXPECT_EQ(state.waiting(), 1u);
  EXPECT_FALSE(state.can_send_publish());

  // A QoS 0 publish takes no slot: it goes at once, with packet id 0.
  Output qos0;
  ASSERT_TRUE(state.handle_request(publish(QoS::AtMostOnce, "now"), qos0));
  EXPECT_EQ(qos0.events, std::vector<Event>{outgoing(OutgoingKind::Publish, 0)});
  EXPECT_EQ(state.waiting(), 1u);

  Output acked;
  // Acknowledging 37 instead of 1 shows that slots may free in any order. The publish that follows
  // gets id 101, not the freed 37, because ids move on from the last one given.
  ASSERT_TRUE(state.handle_incoming(PubAck{37}, acked));
  EXPECT_EQ(acked.events, (std::vector<Event>{incoming(PubAck{37}), outgoing(OutgoingKind::Publish, 101)}));
  auto packets = written(acked);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_TRUE(packets[0] ==
              codec::Packet(Publish{false, QoS::AtLeastOnce, false, "kesh/t/a/out", 101, "m101"}));
  // One slot was freed and taken again within the same call, so the count is back at 100.
  EXPECT_EQ(state.inflight(), 100u);
  EXPECT_EQ(state.waiting(), 0u);
}

TEST(Window, WaitingPublishesKeepTheirOrderBehindEarlierOnes) {
  // With a window of one, "a" takes the slot as id 1 and "b" and "c" wait. PUBCOMP for 1 releases
  // "b" as id 2, and PUBACK for 2 releases "c" as id 3.
  MqttState state(1, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(publish(QoS::ExactlyOnce, "a"), out));
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce, "b"), out));
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce, "c"), out));
  EXPECT_EQ(state.waiting(), 2u);

  // The QoS 2 slot frees only on PUBCOMP, not on PUBREC.
  Output rec;
  ASSERT_TRUE(state.handle_incoming(PubRec{1}, rec));
  EXPECT_EQ(rec.events, (std::vector<Event>{incoming(PubRec{1}), outgoing(OutgoingKind::PubRel, 1)}));
  EXPECT_EQ(state.waiting(), 2u);

  Output comp;
  // This frees the only slot, so exactly one of the two waiting publishes may go, and it must be
  // the older one.
  ASSERT_TRUE(state.handle_incoming(PubComp{1}, comp));
  auto packets = written(comp);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(std::get<Publish>(packets[0]).payload, "b");
  Output ack;
  ASSERT_TRUE(state.handle_incoming(PubAck{2}, ack));
  packets = written(ack);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(std::get<Publish>(packets[0]).payload, "c");
  EXPECT_EQ(std::get<Publish>(packets[0]).pkid, 3);
}

TEST(PacketIds, WrapAroundAfter65535AndSkipIdsStillInUse) {
  MqttState state(10, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), out));                      // id 1, never acked
  ASSERT_TRUE(state.handle_request(SubscribeRequest{{{"a/#", QoS::AtLeastOnce}}}, out));  // id 2, no SUBACK
  EXPECT_EQ(out.events.back(), outgoing(OutgoingKind::Subscribe, 2));

  // The counter is 32 bits wide because a 16-bit one could never exceed 65535 and the loop would
  // not end.
  for (std::uint32_t expected = 3; expected <= 65535; ++expected) {
    Output step;
    ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), step));
    ASSERT_EQ(step.events.back(), outgoing(OutgoingKind::Publish, static_cast<std::uint16_t>(expected)));
    // The acknowledgement returns the slot in every round. Without it the window of 10 would fill
    // after a few publishes and the later ones would only wait.
    ASSERT_TRUE(state.handle_incoming(PubAck{static_cast<std::uint16_t>(expected)}, step));
  }

  Output wrapped;
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), wrapped));
  // After 65535 the sequence starts over at 1, since MQTT does not allow 0 as a packet id. Ids 1
  // and 2 are still taken, so the search stops at 3.
  EXPECT_EQ(wrapped.events.back(), outgoing(OutgoingKind::Publish, 3)) << "ids 1 and 2 still await answers";
  ASSERT_TRUE(state.handle_request(UnsubscribeRequest{"a/#"}, wrapped));
  EXPECT_EQ(wrapped.events.back(), outgoing(OutgoingKind::Unsubscribe, 4));
}

TEST(PacketIds, AnAnsweredIdIsNotAnsweredTwice) {
  MqttState state(10, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), out));
  ASSERT_TRUE(state.handle_incoming(PubAck{1}, out));
  Output again;
  auto second = state.handle_incoming(PubAck{1}, again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Unsolicited puback pkid: 1");
  // The refused duplicate must not lower the count a second time.
  EXPECT_EQ(state.inflight(), 0u);
}

TEST(Qos2, OutgoingPublishGoesThroughRecRelComp) {
  MqttState state(100, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(publish(QoS::ExactlyOnce, "x", "t"), out));
  // The length byte 06 covers the topic with its two-byte length (3), the packet id (2) and the
  // one-byte payload (1).
  EXPECT_EQ(hex(out.bytes), hex(bytes("34 06 00 01 74 00 01 78")));

  Output rec;
  ASSERT_TRUE(state.handle_incoming(PubRec{1}, rec));
  // PUBREL starts with 62 and not 60 because MQTT fixes the low four bits of its first byte at
  // 0010.
  EXPECT_EQ(hex(rec.bytes), hex(bytes("62 02 00 01")));
  // PUBREC moves the exchange on but keeps the slot, which only PUBCOMP gives back.
  EXPECT_EQ(state.inflight(), 1u);

  // PUBACK is not the answer a QoS 2 publication waits for, and a second PUBREC is late.
  Output wrong;
  EXPECT_EQ(state.handle_incoming(PubAck{1}, wrong).error().text, "Unsolicited puback pkid: 1");
  EXPECT_EQ(state.handle_incoming(PubRec{1}, wrong).error().text, "Unsolicited pubrec pkid: 1");
  // Both refusals above wrote into the same Output, so these checks cover the two of them.
  EXPECT_TRUE(wrong.bytes.empty());
  EXPECT_TRUE(wrong.events.empty());

  Output comp;
  ASSERT_TRUE(state.handle_incoming(PubComp{1}, comp));
  EXPECT_EQ(comp.events, std::vector<Event>{incoming(PubComp{1})});
  EXPECT_TRUE(comp.bytes.empty());
  EXPECT_EQ(state.inflight(), 0u);
}

// PUBCOMP answers a PUBREL, and none has been sent while the publication still waits for its
// PUBREC. The packet id alone is not enough to accept an answer; the step of the exchange must
// match too.
TEST(Qos2, PubCompBeforePubRecIsRefused) {
  MqttState state(100, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(publish(QoS::ExactlyOnce), out));
  auto early = state.handle_incoming(PubComp{1}, out);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text, "Unsolicited pubcomp pkid: 1");
  EXPECT_EQ(early.error().kind, StateError::Kind::Protocol);
}

// With automatic acknowledgement the state answers both packets of the peer's QoS 2 flow by
// itself. Id 9 was chosen by the sender and never given out here, yet it is accepted, because ids
// of received publications are separate from those of the state's own requests.
TEST(Qos2, IncomingPubRelIsCompleted) {
  MqttState state(100, false, kLimit);
  Output out;
  const Publish received{false, QoS::ExactlyOnce, false, "in", 9, "body"};
  ASSERT_TRUE(state.handle_incoming(received, out));
  ASSERT_TRUE(state.handle_incoming(PubRel{9}, out));
  EXPECT_EQ(out.events, (std::vector<Event>{incoming(received), outgoing(OutgoingKind::PubRec, 9),
                                            incoming(PubRel{9}), outgoing(OutgoingKind::PubComp, 9)}));
  EXPECT_EQ(hex(out.bytes), hex(bytes("50 02 00 09 70 02 00 09")));
}

TEST(Acks, IncomingPublishIsAcknowledgedByTheStateOnlyWithoutManualAcks) {
  struct Case {
    bool manual;
    QoS qos;
    const char* reply;  // hex; empty for none
    std::vector<Event> after_publish;
  };
  const Publish base{false, QoS::AtMostOnce, false, "in", 0, "x"};
  // Builds the publication for a QoS with an id that fits it: 0 for QoS 0, otherwise 42, which is
  // the 2A in the expected replies.
  auto with = [&](QoS qos) {
    Publish p = base;
    p.qos = qos;
    p.pkid = qos == QoS::AtMostOnce ? 0 : 42;
    return p;
  };
  // In manual mode nothing is written at any QoS. QoS 0 has no acknowledgement, so its two rows
  // are the same.
  const Case cases[] = {
      {false, QoS::AtMostOnce, "", {}},
      {false, QoS::AtLeastOnce, "40 02 00 2A", {outgoing(OutgoingKind::PubAck, 42)}},
      {false, QoS::ExactlyOnce, "50 02 00 2A", {outgoing(OutgoingKind::PubRec, 42)}},
      {true, QoS::AtMostOnce, "", {}},
      {true, QoS::AtLeastOnce, "", {}},
      {true, QoS::ExactlyOnce, "", {}},
  };
  for (const auto& c : cases) {
    MqttState state(100, c.manual, kLimit);
    Output out;
    ASSERT_TRUE(state.handle_incoming(with(c.qos), out));
    // The received packet is reported first and the acknowledgement it caused second; the
    // comparison depends on this order.
    std::vector<Event> events{incoming(with(c.qos))};
    events.insert(events.end(), c.after_publish.begin(), c.after_publish.end());
    const auto label = ::testing::Message() << "manual " << c.manual << ", QoS " << static_cast<int>(c.qos);
    EXPECT_EQ(out.events, events) << label;
    EXPECT_EQ(hex(out.bytes), hex(bytes(c.reply))) << label;
  }
}

TEST(Acks, AnAckRequestWritesTheAnswerForItsQos) {
  struct Case {
    QoS qos;
    const char* reply;
    std::vector<Event> events;
  };
  // Id 258 is 0x0102, so both bytes are nonzero and differ, which would expose a swapped byte
  // order. An id such as 42 fills only the low byte.
  const Case cases[] = {
      {QoS::AtMostOnce, "", {}},
      {QoS::AtLeastOnce, "40 02 01 02", {outgoing(OutgoingKind::PubAck, 258)}},
      {QoS::ExactlyOnce, "50 02 01 02", {outgoing(OutgoingKind::PubRec, 258)}},
  };
  for (const auto& c : cases) {
    MqttState state(100, true, kLimit);
    Output out;
    const Publish received{
        false, c.qos, false, "in", c.qos == QoS::AtMostOnce ? std::uint16_t{0} : std::uint16_t{258}, "x"};
    // The request carries the publication itself, and the QoS and id of the reply come from it.
    // This state never received that publication, so acknowledging does not depend on a record of
    // it. For QoS 0 the request succeeds and writes nothing.
    ASSERT_TRUE(state.handle_request(AckRequest{received}, out));
    EXPECT_EQ(hex(out.bytes), hex(bytes(c.reply))) << static_cast<int>(c.qos);
    EXPECT_EQ(out.events, c.events) << static_cast<int>(c.qos);
  }
}

TEST(Incoming, UnsolicitedAcksAndClientBoundPacketsAreErrorsThatLeaveTheOutputAlone) {
  struct Case {
    codec::Packet packet;
    const char* error;
  };
  // The first five are acknowledgements for an id that nothing waits on; the rest are packets that
  // only a client sends, refused whatever they contain.
  const Case cases[] = {
      {PubAck{5}, "Unsolicited puback pkid: 5"},
      {PubRec{5}, "Unsolicited pubrec pkid: 5"},
      {PubComp{5}, "Unsolicited pubcomp pkid: 5"},
      {SubAck{5, {0}}, "Unsolicited suback pkid: 5"},
      {UnsubAck{5}, "Unsolicited unsuback pkid: 5"},
      {codec::Connect{}, "Unexpected packet: Connect"},
      {codec::Subscribe{1, {{"a", QoS::AtMostOnce}}}, "Unexpected packet: Subscribe"},
      {codec::Unsubscribe{1, {"a"}}, "Unexpected packet: Unsubscribe"},
      {codec::PingReq{}, "Unexpected packet: PingReq"},
      {codec::Disconnect{}, "Unexpected packet: Disconnect"},
  };
  for (const auto& c : cases) {
    MqttState state(100, true, kLimit);
    Output out;
    ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), out));  // id 1 in use, not 5
    Output after;
    auto handled = state.handle_incoming(c.packet, after);
    ASSERT_FALSE(handled) << c.error;
    EXPECT_EQ(handled.error().text, c.error);
    EXPECT_EQ(handled.error().kind, StateError::Kind::Protocol);
    // A refused packet must leave neither an event nor a byte behind, so a caller can drop the
    // Output or go on using it.
    EXPECT_TRUE(after.bytes.empty() && after.events.empty()) << c.error;
  }
}

// The state remembers that a CONNACK has come. Only reset() clears this, as the Reset test shows.
TEST(Incoming, OnlyTheFirstConnAckIsAccepted) {
  MqttState state(100, true, kLimit);
  Output out;
  const ConnAck connack{false, ConnectReturnCode::Success};
  ASSERT_TRUE(state.handle_incoming(connack, out));
  EXPECT_EQ(out.events, std::vector<Event>{incoming(connack)});
  auto second = state.handle_incoming(connack, out);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Unexpected packet: ConnAck");
}

TEST(Subscriptions, SubscribeAndUnsubscribeTakeIdsTheirAcksFree) {
  MqttState state(100, true, kLimit);
  Output out;
  ASSERT_TRUE(
      state.handle_request(SubscribeRequest{{{"a/+", QoS::AtLeastOnce}, {"#", QoS::ExactlyOnce}}}, out));
  // The length 0C is 12: the packet id (2), then "a/+" with its two-byte length and QoS (6), then
  // "#" in the same form (4).
  EXPECT_EQ(hex(out.bytes), hex(bytes("82 0C 00 01 00 03 61 2F 2B 01 00 01 23 02")));
  ASSERT_TRUE(state.handle_request(UnsubscribeRequest{"a/+"}, out));
  // One code per filter, the second a failure. A refused filter is not an error to the state; it
  // passes the codes on in the event and frees the id.
  ASSERT_TRUE(state.handle_incoming(SubAck{1, {1, kSubscribeFailure}}, out));
  ASSERT_TRUE(state.handle_incoming(UnsubAck{2}, out));
  EXPECT_EQ(out.events,
            (std::vector<Event>{outgoing(OutgoingKind::Subscribe, 1), outgoing(OutgoingKind::Unsubscribe, 2),
                                incoming(SubAck{1, {1, kSubscribeFailure}}), incoming(UnsubAck{2})}));
  // Id 1 was freed by the first SUBACK, so a repeated one is unsolicited.
  EXPECT_FALSE(state.handle_incoming(SubAck{1, {1}}, out));
}

TEST(Requests, UnwritableRequestsFailWithoutTakingAnIdOrWritingAByte) {
  struct Case {
    const char* name;
    Request request;
    const char* error;
  };
  // Both size rows come to 101 bytes. At QoS 1 that is 2 of fixed header, 3 of topic, 2 of packet
  // id and 94 of payload; at QoS 0 there is no packet id, so the payload is 96.
  const Case cases[] = {
      {"payload one byte over the limit", publish(QoS::AtLeastOnce, std::string(94, 'x'), "t"),
       "publish of 101 bytes is larger than the limit of 100 bytes"},
      {"QoS 0 payload over the limit", publish(QoS::AtMostOnce, std::string(96, 'x'), "t"),
       "publish of 101 bytes is larger than the limit of 100 bytes"},
      {"empty topic", publish(QoS::AtLeastOnce, "x", ""), "empty topic"},
      {"plus in a topic", publish(QoS::AtLeastOnce, "x", "a/+"), "wildcard in a publish topic"},
      {"hash in a topic", publish(QoS::AtMostOnce, "x", "a/#"), "wildcard in a publish topic"},
      {"broken UTF-8 in a topic", publish(QoS::AtLeastOnce, "x", "a\xFF"), "invalid UTF-8 in topic"},
      {"subscribe to nothing", SubscribeRequest{}, "subscribe without a topic filter"},
      {"empty filter", SubscribeRequest{{{"a", QoS::AtMostOnce}, {"", QoS::AtMostOnce}}},
       "empty topic filter"},
      {"filter over 65535 bytes", SubscribeRequest{{{std::string(65'536, 'f'), QoS::AtMostOnce}}},
       "topic filter longer than 65535 bytes"},
      {"empty unsubscribe", UnsubscribeRequest{""}, "empty topic filter"},
  };
  for (const auto& c : cases) {
    // The limit is 100 bytes here, small enough for short payloads to exceed it.
    MqttState state(100, true, 100);
    Output out;
    auto handled = state.handle_request(c.request, out);
    ASSERT_FALSE(handled) << c.name;
    EXPECT_EQ(handled.error().text, c.error) << c.name;
    EXPECT_EQ(handled.error().kind, StateError::Kind::InvalidRequest) << c.name;
    EXPECT_TRUE(out.bytes.empty() && out.events.empty()) << c.name;

    // A valid publish must now get id 1. Had the refused request used up an id, this one would be
    // 2.
    ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce, "x", "t"), out));
    EXPECT_EQ(out.events, std::vector<Event>{outgoing(OutgoingKind::Publish, 1)}) << c.name;
  }
}

TEST(Requests, APublishOfExactlyTheLimitGoes) {
  MqttState state(100, true, 100);
  Output out;
  // 2 bytes of fixed header, 3 of topic, 2 of packet id and 93 of payload make exactly 100, so the
  // limit itself is still allowed.
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce, std::string(93, 'x'), "t"), out));
  EXPECT_EQ(out.bytes.size(), 100u);
}

TEST(Requests, DisconnectWritesItsPacket) {
  MqttState state(100, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_request(DisconnectRequest{}, out));
  EXPECT_EQ(hex(out.bytes), "E0 00");
  EXPECT_EQ(out.events, std::vector<Event>{outgoing(OutgoingKind::Disconnect, 0)});
}

TEST(Ping, ASecondPingWhileTheFirstIsUnansweredIsAwaitPingResp) {
  MqttState state(100, true, kLimit);
  Output out;
  // The state keeps track of one outstanding ping, and a received PINGRESP clears it.
  ASSERT_TRUE(state.handle_ping(out));
  EXPECT_EQ(hex(out.bytes), "C0 00");
  EXPECT_EQ(out.events, std::vector<Event>{outgoing(OutgoingKind::PingReq, 0)});

  Output second;
  auto unanswered = state.handle_ping(second);
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().text, "AwaitPingResp");
  // A kind of its own separates a peer that has gone quiet from one that breaks the protocol.
  EXPECT_EQ(unanswered.error().kind, StateError::Kind::AwaitPingResp);
  EXPECT_TRUE(second.bytes.empty());

  Output answered;
  ASSERT_TRUE(state.handle_incoming(PingResp{}, answered));
  EXPECT_EQ(answered.events, std::vector<Event>{incoming(PingResp{})});
  // The answer has cleared the outstanding ping, so the next one may go.
  EXPECT_TRUE(state.handle_ping(answered));
}

TEST(Reset, DropsInFlightAndWaitingWorkAndStartsIdsAfresh) {
  MqttState state(2, true, kLimit);
  Output out;
  ASSERT_TRUE(state.handle_incoming(ConnAck{}, out));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), out));
  // The window of two is full, but a subscription does not need a slot. The publishes took ids 1
  // and 2, and the third waits without an id, so this subscription gets 3, the id tried again
  // after the reset.
  ASSERT_TRUE(state.handle_request(SubscribeRequest{{{"a", QoS::AtLeastOnce}}}, out));
  ASSERT_TRUE(state.handle_ping(out));
  EXPECT_EQ(state.waiting(), 1u);

  state.reset();
  EXPECT_EQ(state.inflight(), 0u);
  EXPECT_EQ(state.waiting(), 0u);
  // With the old publishes still counted, the window of two would be full and this would be false.
  EXPECT_TRUE(state.can_send_publish());

  Output fresh;
  ASSERT_TRUE(state.handle_incoming(ConnAck{}, fresh)) << "a new connection has its own CONNACK";
  ASSERT_TRUE(state.handle_ping(fresh)) << "the old connection's ping is forgotten";
  EXPECT_FALSE(state.handle_incoming(SubAck{3, {1}}, fresh)) << "the old subscription's id is free";
  ASSERT_TRUE(state.handle_request(publish(QoS::AtLeastOnce), fresh));
  EXPECT_EQ(fresh.events.back(), outgoing(OutgoingKind::Publish, 1));
  // Nothing dropped comes back when the window frees.
  Output acked;
  // The freed slot would release a waiting publish if one had survived the reset, so the PUBACK
  // must be the only event.
  ASSERT_TRUE(state.handle_incoming(PubAck{1}, acked));
  EXPECT_EQ(acked.events, std::vector<Event>{incoming(PubAck{1})});
}

}  // namespace
}  // namespace quorval::mqtt
