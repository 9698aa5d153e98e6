// The client over TLS (a test CA's certificate for localhost) and over
// WebSocket (the test broker's bridge, subprotocol "mqtt").
#include <gtest/gtest.h>

#include <string>

#include "client_harness.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/doh.hpp"

namespace quorval::mqtt::test {
namespace {

using testing::MosquittoBroker;
using testing::TestCa;

transport::tls::TlsConfig trusting(const TestCa& ca) {
  transport::tls::RootStore roots;
  roots.add_pem(ca.ca_cert_pem());
  return transport::tls::config_from_roots(std::move(roots));
}

class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TestCa::create();
    ASSERT_TRUE(made) << made.error().message;
    ca.emplace(std::move(*made));
    auto started = MosquittoBroker::start({.tls = &*ca});
    ASSERT_TRUE(started) << started.error().message;
    broker.emplace(std::move(*started));
  }

  MqttOptions tls_options(std::string host, std::string client_id) {
    MqttOptions options;
    options.client_id = std::move(client_id);
    options.broker_addr = std::move(host);
    options.port = *broker->tls_port();
    options.transport = Transport::Tls;
    options.tls = trusting(*ca);
    return options;
  }

  std::optional<TestCa> ca;
  std::optional<MosquittoBroker> broker;
  Harness harness;
};

TEST_F(TlsClient, TheBrokerHostIsVerifiedEvenWhenTheConnectionGoesToTheOverride) {
  MqttOptions options = tls_options("localhost", "tls-ok");
  options.connect_address_override = "127.0.0.1";
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));

  // A round trip over the encrypted connection.
  ASSERT_TRUE(subscribe(harness, client, "tls/echo", QoS::AtLeastOnce));
  ASSERT_TRUE(client.requests.try_publish("tls/echo", QoS::AtLeastOnce, false, "over tls"));
  auto echoed = harness.poll_until(client.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(echoed && *echoed) << describe(echoed);
  EXPECT_EQ(incoming_publish(**echoed)->payload, "over tls");
}

TEST_F(TlsClient, ACertificateThatDoesNotVerifyIsATlsErrorThatReadsAsACertificateFailure) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_test_ca;
  };
  const Case cases[] = {
      {"name not in the certificate", "broker.example", true},
      {"issuer not trusted", "localhost", false},
  };
  auto stranger = TestCa::create();
  ASSERT_TRUE(stranger) << stranger.error().message;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttOptions options = tls_options(c.host, "tls-bad");
    options.connect_address_override = "127.0.0.1";
    if (!c.trust_test_ca) options.tls = trusting(*stranger);
    Client client = harness.client(options);
    auto failed = harness.poll(client.events);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed) << describe(failed);
    const std::string text = failed->error().display();
    EXPECT_EQ(failed->error().kind, ConnectionError::Kind::Tls) << text;
    EXPECT_TRUE(text.starts_with("TLS: ")) << text;
    EXPECT_TRUE(transport::doh::looks_like_tls_cert_failure(text)) << text;
  }
}

class WebsocketClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MosquittoBroker::start();
    ASSERT_TRUE(started) << started.error().message;
    broker.emplace(std::move(*started));
  }

  MqttOptions ws_options(std::string url, std::string client_id) {
    MqttOptions options;
    options.client_id = std::move(client_id);
    options.broker_addr = std::move(url);
    options.port = broker->ws_port();
    options.transport = Transport::Ws;
    options.max_incoming_packet = 4 * 1024 * 1024;
    options.max_outgoing_packet = 4 * 1024 * 1024;
    return options;
  }

  std::optional<MosquittoBroker> broker;
  Harness harness;
};

TEST_F(WebsocketClient, PublicationsRoundTripOverTheBridge) {
  Client ws = harness.client(ws_options(broker->ws_url(), "ws-client"));
  MqttOptions peer = tcp_options(*broker, "tcp-peer");
  peer.max_incoming_packet = 4 * 1024 * 1024;
  Client tcp = harness.client(peer);
  ASSERT_TRUE(connect(harness, ws.events));
  ASSERT_TRUE(connect(harness, tcp.events));
  ASSERT_TRUE(subscribe(harness, ws, "ws/in", QoS::ExactlyOnce));
  ASSERT_TRUE(subscribe(harness, tcp, "ws/out", QoS::AtLeastOnce));

  ASSERT_TRUE(tcp.requests.try_publish("ws/in", QoS::ExactlyOnce, false, "to ws"));
  auto completed = harness.poll_until(tcp.events, [](const Event& e) { return incoming<PubComp>(e); });
  ASSERT_TRUE(completed && *completed) << describe(completed);
  auto in = harness.poll_until(ws.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(in && *in) << describe(in);
  EXPECT_EQ(incoming_publish(**in)->payload, "to ws");

  ASSERT_TRUE(ws.requests.try_publish("ws/out", QoS::AtLeastOnce, false, std::string(100'000, 'w')));
  auto acked = harness.poll_until(ws.events, [](const Event& e) { return incoming<PubAck>(e); });
  ASSERT_TRUE(acked && *acked) << describe(acked);
  auto out = harness.poll_until(tcp.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(out && *out) << describe(out);
  EXPECT_EQ(incoming_publish(**out)->payload, std::string(100'000, 'w'));
}

TEST_F(WebsocketClient, AddressAndUpgradeFailuresReadAsTheirKinds) {
  struct Case {
    const char* name;
    std::string url;
    ConnectionError::Kind kind;
  };
  const std::string base = "ws://" + broker->host() + ":" + std::to_string(broker->ws_port());
  const Case cases[] = {
      {"not a URL", "ws://[broken", ConnectionError::Kind::InvalidUrl},
      {"no host", "ws:///mqtt", ConnectionError::Kind::InvalidUrl},
      {"path the bridge refuses", base + "/elsewhere", ConnectionError::Kind::Websocket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client = harness.client(ws_options(c.url, "ws-bad"));
    auto failed = harness.poll(client.events);
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed) << describe(failed);
    EXPECT_EQ(failed->error().kind, c.kind) << failed->error().display();
  }
}

}  // namespace
}  // namespace quorval::mqtt::test
