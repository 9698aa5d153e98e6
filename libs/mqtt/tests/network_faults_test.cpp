// The client when the network fails: a loopback proxy between client and
// broker passes, drops or resets traffic, or refuses connections.
#include <gtest/gtest.h>

#include <string>

#include "client_harness.hpp"
#include "quorval/testing/fault_proxy.hpp"
#include "quorval/testing/mosquitto_broker.hpp"

namespace quorval::mqtt::test {
namespace {

using testing::FaultProxy;
using testing::MosquittoBroker;
using Kind = ConnectionError::Kind;

// Gives each test its own broker, with a proxy in front of it, so a fault set in one test cannot
// leak into the next. Clients connect to the proxy's port, and the tests then change what the
// proxy does with the traffic.
class NetworkFaults : public ::testing::Test {
 protected:
  // The broker comes first because the proxy needs its port. A failed assert here makes GoogleTest
  // skip the test body, so tests can use both optionals unchecked.
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().message;
    broker.emplace(std::move(*started));
    auto relay = FaultProxy::start(broker->tcp_port());
    ASSERT_TRUE(relay) << relay.error().message;
    proxy.emplace(std::move(*relay));
  }

  MqttOptions via_proxy(std::string client_id) {
    MqttOptions options = tcp_options(*broker, std::move(client_id));
    // Only the port is replaced; the proxy is reached under the broker's host name.
    options.port = proxy->port();
    return options;
  }

  // Polls once and expects a failure. If an event came instead, or the guard ran out, the test is
  // marked failed and an empty error is returned, so callers can go on to compare it. The check is
  // not fatal because ASSERT macros need a void function.
  ConnectionError expect_error(EventLoop& loop) {
    auto result = harness.poll(loop);
    if (!result) return {};
    EXPECT_FALSE(*result) << describe(result);
    return *result ? ConnectionError{} : result->error();
  }

  std::optional<MosquittoBroker> broker;
  std::optional<FaultProxy> proxy;
  Harness harness;
};

TEST_F(NetworkFaults, ABrokerThatNeverAnswersTimesTheAttemptOut) {
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Blackhole));
  MqttOptions options = via_proxy("silent");
  // Must stay well below the 30 s guard of Harness::poll, or the guard would cancel the attempt
  // before the client's own timeout is seen.
  options.connection_timeout = 1s;
  Client client = harness.client(options);
  const ConnectionError error = expect_error(client.events);
  EXPECT_EQ(error.display(), "Network timeout");

  // The same event loop is used again: a failed attempt must leave it able to connect on the next
  // poll.
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Pass));
  EXPECT_TRUE(connect(harness, client.events));
}

TEST_F(NetworkFaults, ARefusedConnectionIsAnIoErrorWithTheSystemsText) {
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Refuse));
  Client client = harness.client(via_proxy("refused"));
  const ConnectionError error = expect_error(client.events);
  EXPECT_EQ(error.display(), "I/O: Connection refused");

  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Pass));
  EXPECT_TRUE(connect(harness, client.events));
}

TEST_F(NetworkFaults, AResetMidSessionIsAnErrorAndTheNextPollReconnects) {
  Client client = harness.client(via_proxy("reset"));
  ASSERT_TRUE(connect(harness, client.events));
  ASSERT_TRUE(subscribe(harness, client, "reset/t", QoS::AtLeastOnce));
  proxy->reset_connections();
  const ConnectionError error = expect_error(client.events);
  EXPECT_EQ(error.kind, Kind::Io) << error.display();

  ASSERT_TRUE(connect(harness, client.events));
  // One connection before the reset and one after it; a higher count would mean extra attempts.
  EXPECT_EQ(proxy->accepted(), 2u);
  // A fresh session: the request queued now goes out on it.
  ASSERT_TRUE(subscribe(harness, client, "reset/t", QoS::AtLeastOnce));
}

// With a keep-alive of 1 s, the first quiet interval yields an outgoing PINGREQ. The proxy
// swallows it, so when the next interval ends with no answer the following poll fails.
TEST_F(NetworkFaults, ASilentConnectionFailsAtTheSecondUnansweredKeepAlive) {
  MqttOptions options = via_proxy("blackholed");
  options.keep_alive = 1s;
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));
  // Switched only after connecting, since the CONNACK has to get through.
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Blackhole));
  auto ping = harness.poll(client.events);
  ASSERT_TRUE(ping && *ping) << describe(ping);
  EXPECT_TRUE(outgoing_is(OutgoingKind::PingReq)(**ping));
  const ConnectionError error = expect_error(client.events);
  EXPECT_EQ(error.display(), "Mqtt state: AwaitPingResp");
}

// Five publications are queued but the window holds two. The first two polls each yield a Publish;
// the third has to yield the keep-alive ping, which shows that the loop was waiting and did not
// send a third.
TEST_F(NetworkFaults, OutgoingQos1PublicationsBeyondTheInflightWindowWait) {
  MqttOptions options = via_proxy("window");
  options.inflight = 2;
  // The ping is what ends the third poll. With the 30 s from tcp_options it would run up against
  // the equally long guard.
  options.keep_alive = 1s;
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));
  // No acknowledgement can come back: the window stays full.
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Blackhole));
  for (int i = 0; i < 5; ++i) {
    // This only queues the request; it is sent by a later poll. Five fit easily in the default
    // capacity of 64.
    ASSERT_TRUE(client.requests.try_publish("window/t", QoS::AtLeastOnce, false, std::to_string(i)));
  }
  for (int i = 0; i < 2; ++i) {
    auto sent = harness.poll(client.events);
    ASSERT_TRUE(sent && *sent) << describe(sent);
    EXPECT_TRUE(outgoing_is(OutgoingKind::Publish)(**sent)) << describe(sent);
  }
  auto next = harness.poll(client.events);
  ASSERT_TRUE(next && *next) << describe(next);
  EXPECT_TRUE(outgoing_is(OutgoingKind::PingReq)(**next))
      << "a third publication went out: " << describe(next);
}

TEST_F(NetworkFaults, ABrokerRestartIsAnErrorAndTheNextPollReachesTheNewBroker) {
  Client client = harness.client(via_proxy("restart"));
  ASSERT_TRUE(connect(harness, client.events));
  broker->stop();
  const ConnectionError error = expect_error(client.events);
  EXPECT_EQ(error.kind, Kind::Io) << error.display();

  auto restarted = MosquittoBroker::start();
  ASSERT_TRUE(restarted) << restarted.error().message;
  // The new broker has its own port, so the proxy is pointed at it. The client keeps its options
  // and reconnects through the same proxy port.
  proxy->set_upstream(restarted->tcp_port());
  ASSERT_TRUE(connect(harness, client.events));
  // A completed subscription shows that the new session carries requests, beyond accepting the
  // connection.
  ASSERT_TRUE(subscribe(harness, client, "restart/t", QoS::AtLeastOnce));
}

}  // namespace
}  // namespace quorval::mqtt::test
