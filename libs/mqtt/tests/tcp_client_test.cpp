// The client against a real mosquitto broker over plain TCP: publish and
// subscribe at every QoS, acknowledgements in the caller's hands, the packet
// size limits, refused logins, the request queue and the connection's end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_harness.hpp"
#include "quorval/testing/mosquitto_broker.hpp"

namespace quorval::mqtt::test {
namespace {

using testing::MosquittoBroker;

// Exercises the client over plain TCP against a real broker, from the login to the end of the
// connection. Requests are queued through client.requests without waiting and are carried out as
// client.events is polled; a poll gives one event or a ConnectionError, and the poll after an
// error connects again. Tests on this fixture get a broker of their own from SetUp, while the
// login test starts one with a user and the queue tests run without any. To show that something
// did not arrive, a test subscribes to an unrelated topic and reads events up to the SUBACK, which
// comes after whatever the broker sent earlier.
class TcpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().message;
    broker.emplace(std::move(*started));
  }

  std::optional<MosquittoBroker> broker;
  Harness harness;
};

struct QosCase {
  QoS qos;
  OutgoingKind publisher_done;  // the last packet of the publisher's flow
};

TEST_F(TcpClient, PublicationsRoundTripAtEveryQos) {
  const QosCase cases[] = {
      {QoS::AtMostOnce, OutgoingKind::Publish},
      {QoS::AtLeastOnce, OutgoingKind::Publish},
      {QoS::ExactlyOnce, OutgoingKind::PubRel},
  };
  Client subscriber = harness.client(tcp_options(*broker, "round-sub"));
  Client publisher = harness.client(tcp_options(*broker, "round-pub"));
  ASSERT_TRUE(connect(harness, subscriber.events));
  ASSERT_TRUE(connect(harness, publisher.events));

  for (const QosCase& c : cases) {
    const int level = static_cast<int>(c.qos);
    SCOPED_TRACE("qos " + std::to_string(level));
    // One topic per level keeps the publications apart, since both connections and the earlier
    // subscriptions stay open for the whole loop.
    const std::string topic = "round/" + std::to_string(level);
    ASSERT_TRUE(subscribe(harness, subscriber, topic, c.qos));

    ASSERT_TRUE(publisher.requests.try_publish(topic, c.qos, false, "payload " + std::to_string(level)));
    auto sent = harness.poll_until(publisher.events, outgoing_is(OutgoingKind::Publish));
    ASSERT_TRUE(sent && *sent) << describe(sent);
    // The id is assigned when the packet is written, not when try_publish returns, so this notice
    // is where the caller learns it.
    const std::uint16_t pkid = outgoing(**sent)->pkid;
    // Compares two conditions, so it fails both for a QoS 0 publish with an id and for a higher
    // QoS without one.
    EXPECT_EQ(pkid == 0, c.qos == QoS::AtMostOnce);

    // The broker's acknowledgement names the packet id the notice gave.
    if (c.qos == QoS::AtLeastOnce) {
      auto acked = harness.poll_until(publisher.events, [](const Event& e) { return incoming<PubAck>(e); });
      ASSERT_TRUE(acked && *acked) << describe(acked);
      EXPECT_EQ(incoming<PubAck>(**acked)->pkid, pkid);
    }
    if (c.qos == QoS::ExactlyOnce) {
      auto completed =
          harness.poll_until(publisher.events, [](const Event& e) { return incoming<PubComp>(e); });
      ASSERT_TRUE(completed && *completed) << describe(completed);
      EXPECT_EQ(incoming<PubComp>(**completed)->pkid, pkid);
    }

    auto received = harness.poll_until(subscriber.events, [](const Event& e) { return incoming_publish(e); });
    ASSERT_TRUE(received && *received) << describe(received);
    // Refers into received, which must stay unchanged while the subscriber is polled further
    // below.
    const Publish& publish = *incoming_publish(**received);
    EXPECT_EQ(publish.topic, topic);
    EXPECT_EQ(publish.payload, "payload " + std::to_string(level));
    // A broker delivers at the lower of the published and the subscribed QoS; the test uses the
    // same level for both, so it arrives unchanged.
    EXPECT_EQ(publish.qos, c.qos);
    // The broker numbers its deliveries by itself, so this id is not compared with the
    // publisher's, only tested for being zero or not.
    EXPECT_EQ(publish.pkid == 0, c.qos == QoS::AtMostOnce);
    if (c.qos == QoS::ExactlyOnce) {
      // Automatic acknowledgement carries the flow to its end.
      auto done = harness.poll_until(subscriber.events, outgoing_is(OutgoingKind::PubComp));
      ASSERT_TRUE(done && *done) << describe(done);
      EXPECT_EQ(outgoing(**done)->pkid, publish.pkid);
    }
  }
}

// mosquitto sends a client at most 20 unacknowledged QoS 1 publications and
// holds the rest until one is acknowledged. So the 21st arrives before a
// later SUBACK exactly when the client acknowledged on its own.
TEST_F(TcpClient, ManualAcknowledgementWithholdsPubAckUntilTryAck) {
  constexpr int kBrokerWindow = 20;
  // Each mode has its own topic and subscriber id, so what the manual pass leaves unacknowledged
  // cannot show up in the automatic one.
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual acks" : "automatic acks");
    const std::string topic = manual ? "window/manual" : "window/auto";
    MqttOptions options = tcp_options(*broker, manual ? "window-manual" : "window-auto");
    options.manual_acks = manual;
    Client subscriber = harness.client(options);
    Client publisher = harness.client(tcp_options(*broker, "window-pub"));
    ASSERT_TRUE(connect(harness, subscriber.events));
    ASSERT_TRUE(connect(harness, publisher.events));
    ASSERT_TRUE(subscribe(harness, subscriber, topic, QoS::AtLeastOnce));

    // The bound is inclusive: 21 publications with payloads "0" to "20", one more than the broker
    // sends unacknowledged.
    for (int i = 0; i <= kBrokerWindow; ++i) {
      ASSERT_TRUE(publisher.requests.try_publish(topic, QoS::AtLeastOnce, false, std::to_string(i)));
    }
    // Every PUBACK back means the broker has queued that publication.
    for (int acked = 0; acked <= kBrokerWindow; ++acked) {
      auto ack = harness.poll_until(publisher.events, [](const Event& e) { return incoming<PubAck>(e); });
      ASSERT_TRUE(ack && *ack) << describe(ack);
    }

    std::vector<Publish> received;
    // The first 20 arrive in either mode, so waiting for them cannot stall.
    for (int i = 0; i < kBrokerWindow; ++i) {
      auto got = harness.poll_until(subscriber.events, [](const Event& e) { return incoming_publish(e); });
      ASSERT_TRUE(got && *got) << describe(got);
      received.push_back(*incoming_publish(**got));
    }
    // Its SUBACK is the marker: the loop below reads up to it and collects a 21st publication if
    // one comes first.
    ASSERT_TRUE(subscriber.requests.try_subscribe("window/barrier", QoS::AtMostOnce));
    for (;;) {
      auto next = harness.poll(subscriber.events);
      ASSERT_TRUE(next && *next) << describe(next);
      if (incoming_suback(**next)) break;
      if (const Publish* late = incoming_publish(**next)) received.push_back(*late);
    }
    // 20 when the acknowledgements are withheld, 21 when the client sends them on its own.
    EXPECT_EQ(received.size(), manual ? kBrokerWindow : kBrokerWindow + 1);

    if (manual) {
      // One acknowledgement opens one place in the broker's window, which lets exactly the
      // publication it held back through.
      ASSERT_TRUE(subscriber.requests.try_ack(received.front()));
      auto ack = harness.poll_until(subscriber.events, outgoing_is(OutgoingKind::PubAck));
      ASSERT_TRUE(ack && *ack) << describe(ack);
      EXPECT_EQ(outgoing(**ack)->pkid, received.front().pkid);
      auto held = harness.poll_until(subscriber.events, [](const Event& e) { return incoming_publish(e); });
      ASSERT_TRUE(held && *held) << describe(held);
      // The payloads count from 0, so the 21st is "20".
      EXPECT_EQ(incoming_publish(**held)->payload, std::to_string(kBrokerWindow));
    }
  }
}

TEST_F(TcpClient, FourMebibytePacketsPassAndALargerIncomingOneEndsTheConnection) {
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  const std::string topic = "big/one";
  MqttOptions sub_options = tcp_options(*broker, "big-sub");
  sub_options.max_incoming_packet = kLimit;
  MqttOptions pub_options = tcp_options(*broker, "big-pub");
  // Twice the subscriber's limit, so that the oversized packet leaves the publisher and is refused
  // on the receiving side.
  pub_options.max_outgoing_packet = 2 * kLimit;
  Client subscriber = harness.client(sub_options);
  Client publisher = harness.client(pub_options);
  ASSERT_TRUE(connect(harness, subscriber.events));
  ASSERT_TRUE(connect(harness, publisher.events));
  ASSERT_TRUE(subscribe(harness, subscriber, topic, QoS::AtLeastOnce));

  // Fixed header (1 + 4 length bytes), topic (2 + 7) and packet id (2).
  const std::string fits(kLimit - 16, 'x');
  ASSERT_TRUE(publisher.requests.try_publish(topic, QoS::AtLeastOnce, false, fits));
  auto stored = harness.poll_until(publisher.events, [](const Event& e) { return incoming<PubAck>(e); });
  ASSERT_TRUE(stored && *stored) << describe(stored);
  auto received = harness.poll_until(subscriber.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(received && *received) << describe(received);
  EXPECT_EQ(incoming_publish(**received)->payload, fits);

  // The packet is now 4,194,306 bytes, two over the limit. Its remaining length of 4,194,301 would
  // still fit, so the refusal shows that the limit counts the fixed header as well.
  ASSERT_TRUE(publisher.requests.try_publish(topic, QoS::AtLeastOnce, false, fits + "yy"));
  // The broker has accepted the packet, so the error that follows comes from the subscriber's own
  // limit.
  auto stored_too = harness.poll_until(publisher.events, [](const Event& e) { return incoming<PubAck>(e); });
  ASSERT_TRUE(stored_too && *stored_too) << describe(stored_too);
  // The wait for a publication ends early on an error, and that error is the expected outcome
  // here.
  auto refused = harness.poll_until(subscriber.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(refused);
  ASSERT_FALSE(*refused) << "a packet over the limit was accepted";
  EXPECT_EQ(refused->error().kind, ConnectionError::Kind::MqttState) << refused->error().display();

  EXPECT_TRUE(connect(harness, subscriber.events)) << "the poll after the error connects again";
}

TEST(TcpLogin, TheBrokersRefusalIsAConnectionErrorWithItsReturnCode) {
  const testing::BrokerUser user{.username = "keshd", .password = "right-password"};
  auto started = MosquittoBroker::start({.user = user});
  ASSERT_TRUE(started) << started.error().message;
  struct Case {
    const char* name;
    std::optional<Credentials> credentials;
    bool accepted;
  };
  // Three ways to be turned away and one success, which shows that the broker does admit the
  // configured user.
  const Case cases[] = {
      {"wrong password", Credentials{.username = "keshd", .password = "wrong"}, false},
      {"unknown user", Credentials{.username = "nobody", .password = "right-password"}, false},
      {"no credentials", std::nullopt, false},
      {"right credentials", Credentials{.username = "keshd", .password = "right-password"}, true},
  };
  Harness harness;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttOptions options = tcp_options(*started, "login");
    options.credentials = c.credentials;
    Client client = harness.client(options);
    // The first poll makes the connection, so its result is either the CONNACK or the refusal.
    auto first = harness.poll(client.events);
    ASSERT_TRUE(first);
    if (c.accepted) {
      ASSERT_TRUE(*first) << describe(first);
      EXPECT_TRUE(is_connack(**first));
      continue;
    }
    ASSERT_FALSE(*first) << describe(first);
    const ConnectionError& error = first->error();
    EXPECT_EQ(error.kind, ConnectionError::Kind::ConnectionRefused);
    // Which of the two codes comes back is the broker's choice, so either is accepted.
    EXPECT_TRUE(error.display() == "Connection refused, return code: `BadUserNamePassword`" ||
                error.display() == "Connection refused, return code: `NotAuthorized`")
        << error.display();
  }
}

TEST(RequestQueue, OffersBeyondTheCapacityAreRefusedWithoutWaiting) {
  Harness harness;
  MqttOptions options;
  options.client_id = "queue";
  // Room for three requests. Nothing polls this client, so nothing leaves the queue, and no broker
  // is needed.
  Client client = harness.client(options, 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client.requests.try_publish("q", QoS::AtLeastOnce, false, "p"));
  }
  // A copied sender feeds the same queue, so the three requests made through the original fill it
  // for the copy too.
  const RequestSender copy = client.requests;
  struct Offer {
    const char* name;
    std::expected<void, ClientError> result;
  };
  // The offers are made while the array is built. Every kind of request counts against the one
  // capacity, a disconnect included.
  const Offer offers[] = {
      {"publish", copy.try_publish("q", QoS::AtMostOnce, false, "p")},
      {"subscribe", copy.try_subscribe("q", QoS::AtLeastOnce)},
      {"unsubscribe", copy.try_unsubscribe("q")},
      {"ack", copy.try_ack(Publish{.qos = QoS::AtLeastOnce, .topic = "q", .pkid = 1})},
      {"disconnect", copy.try_disconnect()},
  };
  for (const Offer& offer : offers) {
    ASSERT_FALSE(offer.result) << offer.name;
    EXPECT_EQ(offer.result.error().kind, ClientError::Kind::Full) << offer.name;
  }
}

TEST(RequestQueue, SendersOfAnEventLoopThatIsGoneAreRefusedClosed) {
  Harness harness;
  // A default-constructed sender belongs to no event loop, and it reports Closed instead of
  // crashing.
  RequestSender detached;
  auto refused = detached.try_publish("q", QoS::AtMostOnce, false, "p");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ClientError::Kind::Closed);

  MqttOptions options;
  options.client_id = "gone";
  RequestSender kept;
  {
    Client client = harness.client(options, 8);
    // The copy outlives the client, whose destruction at the end of this block closes the queue
    // behind it.
    kept = client.requests;
    EXPECT_TRUE(kept.try_subscribe("q", QoS::AtMostOnce));
  }
  // The capacity is 8 with one request queued, so the refusal is not for lack of room.
  auto after = kept.try_subscribe("q", QoS::AtMostOnce);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, ClientError::Kind::Closed);
}

TEST_F(TcpClient, DisconnectSendsDisconnectThenYieldsRequestsDoneAndTheNextPollReconnects) {
  // The broker publishes the last will for a dropped connection only, so it
  // shows whether the connection ended with DISCONNECT.
  Client watcher = harness.client(tcp_options(*broker, "will-watch"));
  ASSERT_TRUE(connect(harness, watcher.events));
  ASSERT_TRUE(subscribe(harness, watcher, "will/#", QoS::AtLeastOnce));

  MqttOptions options = tcp_options(*broker, "leaving");
  options.last_will = LastWill{.topic = "will/leaving", .payload = "gone", .qos = QoS::AtLeastOnce};
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));
  ASSERT_TRUE(client.requests.try_disconnect());
  // A plain poll and not poll_until: the DISCONNECT notice must be the very next event.
  auto sent = harness.poll(client.events);
  ASSERT_TRUE(sent && *sent) << describe(sent);
  EXPECT_TRUE(outgoing_is(OutgoingKind::Disconnect)(**sent));
  auto ended = harness.poll(client.events);
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended) << describe(ended);
  // An end the caller asked for is also delivered as an error, so a polling loop has to tell it
  // apart from a failure.
  EXPECT_EQ(ended->error().display(), "Requests done");

  // The topic lies outside "will/#". A will for the connection just ended would reach the watcher
  // before this SUBACK.
  ASSERT_TRUE(watcher.requests.try_subscribe("barrier/1", QoS::AtMostOnce));
  for (;;) {
    auto next = harness.poll(watcher.events);
    ASSERT_TRUE(next && *next) << describe(next);
    if (incoming_suback(**next)) break;
    EXPECT_FALSE(incoming_publish(**next)) << "a will after a clean DISCONNECT";
  }

  ASSERT_TRUE(connect(harness, client.events)) << "the poll after Requests done connects again";
  // Drops the connection without DISCONNECT. The will was registered again by the reconnect above,
  // so this time the broker publishes it.
  client.events.close();
  auto will = harness.poll_until(watcher.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(will && *will) << describe(will);
  EXPECT_EQ(incoming_publish(**will)->topic, "will/leaving");
  EXPECT_EQ(incoming_publish(**will)->payload, "gone");
  EXPECT_TRUE(connect(harness, client.events)) << "the poll after close() connects again";
}

TEST_F(TcpClient, ACancelledPollDropsTheConnectionAndTheNextPollConnectsAnew) {
  Client client = harness.client(tcp_options(*broker, "cancelled"));
  ASSERT_TRUE(connect(harness, client.events));
  // The cancelled poll still returns a result, and that result is an error rather than an event.
  auto cancelled = harness.cancel_poll(client.events);
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_TRUE(connect(harness, client.events));
}

TEST_F(TcpClient, TheConnectAddressOverrideReplacesTheBrokerHostForTcp) {
  MqttOptions options = tcp_options(*broker, "override");
  // The .invalid domain is reserved and does not resolve, so connecting succeeds only if the
  // override is used.
  options.broker_addr = "broker.invalid";
  options.connect_address_override = broker->host();
  Client client = harness.client(options);
  EXPECT_TRUE(connect(harness, client.events));

  // Set in place on a live client, it applies from the next connection.
  Client late = harness.client(tcp_options(*broker, "late-override"));
  // options() gives access to the event loop's own options, so the assignment affects the next
  // connection attempt. Without an override the unresolvable host fails as an Io error.
  late.events.options().broker_addr = "broker.invalid";
  auto failed = harness.poll(late.events);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind, ConnectionError::Kind::Io) << failed->error().display();
  late.events.options().connect_address_override = broker->host();
  EXPECT_TRUE(connect(harness, late.events));
}

TEST_F(TcpClient, ABurstOfRequestsAllGoOutInOrder) {
  constexpr int kBurst = 50;
  // The queue holds exactly the burst, so all 50 offers fit although nothing is polled in between.
  // The subscription has already left the queue by then, since subscribe polled it through.
  Client client = harness.client(tcp_options(*broker, "burst"), kBurst);
  ASSERT_TRUE(connect(harness, client.events));
  ASSERT_TRUE(subscribe(harness, client, "burst/t", QoS::AtMostOnce));
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(client.requests.try_publish("burst/t", QoS::AtMostOnce, false, std::to_string(i)));
  }
  // The client receives its own publications, so the payloads must count up from "0" to "49"; a
  // lost or reordered one shows at its index.
  for (int i = 0; i < kBurst; ++i) {
    auto echoed = harness.poll_until(client.events, [](const Event& e) { return incoming_publish(e); });
    ASSERT_TRUE(echoed && *echoed) << describe(echoed);
    EXPECT_EQ(incoming_publish(**echoed)->payload, std::to_string(i));
  }
}

TEST_F(TcpClient, AnUnsendableRequestIsDroppedAndTheConnectionCarriesOn) {
  MqttOptions options = tcp_options(*broker, "unsendable");
  options.max_outgoing_packet = 1024;
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));
  ASSERT_TRUE(subscribe(harness, client, "fit/t", QoS::AtLeastOnce));
  // The queue accepts this and the wildcard topic below, because try_publish checks neither size
  // nor topic. They are dropped later, when the event loop tries to write them.
  ASSERT_TRUE(client.requests.try_publish("fit/t", QoS::AtLeastOnce, false, std::string(2048, 'x')));
  ASSERT_TRUE(client.requests.try_publish("fit/#", QoS::AtLeastOnce, false, "wildcard"));
  ASSERT_TRUE(client.requests.try_publish("fit/t", QoS::AtLeastOnce, false, "fits"));
  auto echoed = harness.poll_until(client.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(echoed && *echoed) << describe(echoed);
  // The first publication to come back is the third one offered, so neither of the two before it
  // was sent and the connection stayed up.
  EXPECT_EQ(incoming_publish(**echoed)->payload, "fits");
}

TEST_F(TcpClient, KeepAlivePingsAreAnswered) {
  MqttOptions options = tcp_options(*broker, "pinger");
  options.keep_alive = 1s;
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));
  // Two rounds, because a second ping can go out only if the first answer was recorded; otherwise
  // the state would report AwaitPingResp.
  for (int i = 0; i < 2; ++i) {
    // The connection is idle, so this poll waits until the one-second keep-alive runs out and the
    // ping is its next event.
    auto ping = harness.poll(client.events);
    ASSERT_TRUE(ping && *ping) << describe(ping);
    EXPECT_TRUE(outgoing_is(OutgoingKind::PingReq)(**ping));
    auto answer = harness.poll(client.events);
    ASSERT_TRUE(answer && *answer) << describe(answer);
    EXPECT_TRUE(incoming<PingResp>(**answer));
  }
}

}  // namespace
}  // namespace quorval::mqtt::test
