// The client over TLS (a test CA's certificate for localhost) and over
// WebSocket (the test broker's bridge, subprotocol "mqtt").
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>

#include "client_harness.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/test_ca.hpp"
#include "quorval/transport/doh.hpp"

namespace quorval::mqtt::test {
namespace {

using testing::MosquittoBroker;
using testing::TestCa;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs the MQTT client against a live mosquitto broker over TLS, over WebSocket and over both
// together, and checks which error kind a failed connection reports. The TLS tests use the
// broker's own TLS port, while the combined test puts a small relay of coroutines in front of the
// broker's plain WebSocket port. Those coroutines live on the harness's io_context, so they
// advance only while it runs. The completion token makes their awaited operations return an
// error_code as a value instead of throwing, and each coroutine ends by testing it. The fixtures
// start the broker before building options, because the options read its ports.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// TLS in front of a plain loopback port (the broker's WebSocket bridge), on
// the harness's io_context: it runs while a poll runs. The test CA's server
// certificate names localhost and 127.0.0.1.
namespace tls_front {

using TlsSocket = asio::ssl::stream<tcp::socket>;

// Copies one direction until a read or a write fails, then closes both sockets, which makes the
// opposite relay's pending operation fail and end as well. The shared pointers keep the sockets
// alive, and with them the objects that from and to refer to, for as long as either direction
// still runs.
template <typename From, typename To>
asio::awaitable<void> relay(std::shared_ptr<TlsSocket> tls, std::shared_ptr<tcp::socket> plain, From& from,
                            To& to) {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [read_ec, read] = co_await from.async_read_some(asio::buffer(chunk), kUseTuple);
    // An orderly end of stream is also reported as an error here, so this is the normal way out of
    // the loop.
    if (read_ec) break;
    // async_write finishes only when all the bytes just read are sent; a single async_write_some
    // might send part of them and lose the rest.
    auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), read), kUseTuple);
    if (write_ec) break;
  }
  // Both directions reach this point, so the second one closes sockets that are closed already.
  // The overload with an error_code keeps any failure from throwing.
  boost::system::error_code ignored;
  tls->lowest_layer().close(ignored);
  plain->close(ignored);
}

// Finishes the TLS handshake before connecting upstream, so a client that rejects the certificate
// causes no connection to the bridge. On an early return the local shared pointer is the last
// owner, and destroying it closes the client's socket.
asio::awaitable<void> serve(tcp::socket client, std::shared_ptr<asio::ssl::context> context,
                            std::uint16_t upstream) {
  // Taken before client is moved into the TLS stream, since the plain socket and the second relay
  // need it afterwards.
  auto executor = client.get_executor();
  auto tls = std::make_shared<TlsSocket>(std::move(client), *context);
  auto [handshake_ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUseTuple);
  if (handshake_ec) co_return;
  auto plain = std::make_shared<tcp::socket>(executor);
  auto [connect_ec] = co_await plain->async_connect({asio::ip::address_v4::loopback(), upstream}, kUseTuple);
  if (connect_ec) co_return;
  // One direction runs detached and the other in this coroutine, so bytes can flow both ways at
  // once. Both receive their own shared pointers, so it does not matter which ends first.
  asio::co_spawn(executor, relay(tls, plain, *plain, *tls), asio::detached);
  co_await relay(tls, plain, *tls, *plain);
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> context,
                                  std::uint16_t upstream) {
  for (;;) {
    auto [ec, client] = co_await acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    // A detached coroutine for the connection lets the loop accept the next client while this
    // handshake is still in progress.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(client), context, upstream), asio::detached);
  }
}

// The port it listens on, or 0.
std::uint16_t start(asio::io_context& io, const TestCa& ca, std::uint16_t upstream) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  // From here on each step runs only while ec is clear, so the first failure skips the rest and
  // leads to the return of 0.
  context->use_certificate_chain(asio::buffer(ca.server_chain_pem()), ec);
  if (!ec) context->use_private_key(asio::buffer(ca.server_key_pem()), asio::ssl::context::pem, ec);
  tcp::acceptor acceptor(io);
  // Port 0 asks the system for a free port; the real number is read back after the bind.
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  if (!ec) acceptor.open(any_port.protocol(), ec);
  if (!ec) acceptor.bind(any_port, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return 0;
  // Read before the acceptor is moved away. The socket is already listening, so a client may
  // connect as soon as this function returns and waits in the backlog until the io_context runs
  // the accept loop.
  const std::uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, accept_loop(std::move(acceptor), std::move(context), upstream), asio::detached);
  return port;
}

}  // namespace tls_front

transport::tls::TlsConfig trusting(const TestCa& ca) {
  transport::tls::RootStore roots;
  roots.add_pem(ca.ca_cert_pem());
  return transport::tls::config_from_roots(std::move(roots));
}

class TlsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = TestCa::create();
    // A fatal failure in SetUp makes gtest skip the test body, which is why the tests dereference
    // ca and broker unchecked.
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
    // Dereferenced without a check because SetUp started the broker with a CA.
    options.port = *broker->tls_port();
    options.transport = Transport::Tls;
    options.tls = trusting(*ca);
    return options;
  }

  // Declared before broker and therefore destroyed after it: the broker was started with a pointer
  // to this object.
  std::optional<TestCa> ca;
  std::optional<MosquittoBroker> broker;
  Harness harness;
};

TEST_F(TlsClient, TheBrokerHostIsVerifiedEvenWhenTheConnectionGoesToTheOverride) {
  MqttOptions options = tls_options("localhost", "tls-ok");
  // The name to verify stays broker_addr. The broker.example case in the next test connects to
  // this same address and fails, which shows that the address does not stand in for the name.
  options.connect_address_override = "127.0.0.1";
  Client client = harness.client(options);
  ASSERT_TRUE(connect(harness, client.events));

  // A round trip over the encrypted connection.
  ASSERT_TRUE(subscribe(harness, client, "tls/echo", QoS::AtLeastOnce));
  ASSERT_TRUE(client.requests.try_publish("tls/echo", QoS::AtLeastOnce, false, "over tls"));
  auto echoed = harness.poll_until(client.events, [](const Event& e) { return incoming_publish(e); });
  // The outer check asks whether the poll gave a result at all, the inner one whether that result
  // is an event or a ConnectionError.
  ASSERT_TRUE(echoed && *echoed) << describe(echoed);
  EXPECT_EQ(incoming_publish(**echoed)->payload, "over tls");
}

TEST_F(TlsClient, ACertificateThatDoesNotVerifyIsATlsErrorThatReadsAsACertificateFailure) {
  struct Case {
    const char* name;
    std::string host;
    bool trust_test_ca;
  };
  // Each case breaks one check and leaves the other intact: the first trusts the right CA but asks
  // for a foreign name, the second asks for localhost but trusts an unrelated CA.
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
    // This function sees only the text, so the test ties the wording of display() to what it
    // recognizes.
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

  // For WebSocket transports broker_addr carries the whole URL, not a bare host name.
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
  // Carries the sender's QoS 2 exchange to its end before the receiving client is polled.
  auto completed = harness.poll_until(tcp.events, [](const Event& e) { return incoming<PubComp>(e); });
  ASSERT_TRUE(completed && *completed) << describe(completed);
  auto in = harness.poll_until(ws.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(in && *in) << describe(in);
  EXPECT_EQ(incoming_publish(**in)->payload, "to ws");

  // With topic and packet id the remaining length is 2 + 6 + 2 + 100,000 = 100,010, which takes
  // three length bytes and stays far below the 4 MiB limits.
  ASSERT_TRUE(ws.requests.try_publish("ws/out", QoS::AtLeastOnce, false, std::string(100'000, 'w')));
  auto acked = harness.poll_until(ws.events, [](const Event& e) { return incoming<PubAck>(e); });
  ASSERT_TRUE(acked && *acked) << describe(acked);
  auto out = harness.poll_until(tcp.events, [](const Event& e) { return incoming_publish(e); });
  ASSERT_TRUE(out && *out) << describe(out);
  EXPECT_EQ(incoming_publish(**out)->payload, std::string(100'000, 'w'));
}

TEST_F(WebsocketClient, WebsocketOverTlsVerifiesTheUrlsHostAndRoundTrips) {
  auto ca = TestCa::create();
  ASSERT_TRUE(ca) << ca.error().message;
  const std::uint16_t port = tls_front::start(harness.io, *ca, broker->ws_port());
  ASSERT_NE(port, 0);
  struct Case {
    const char* name;
    std::string host;
    bool verifies;
  };
  const Case cases[] = {
      {"name in the certificate", "localhost", true},
      {"name not in the certificate", "broker.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MqttOptions options = ws_options("wss://" + c.host + ":" + std::to_string(port) + "/mqtt", "wss-client");
    options.transport = Transport::Wss;
    options.port = port;
    // Both cases reach the same relay without looking up broker.example, so the host in the URL is
    // the only difference between them.
    options.connect_address_override = "127.0.0.1";
    options.tls = trusting(*ca);
    Client client = harness.client(options);
    if (!c.verifies) {
      auto failed = harness.poll(client.events);
      ASSERT_TRUE(failed);
      ASSERT_FALSE(*failed) << describe(failed);
      EXPECT_EQ(failed->error().kind, ConnectionError::Kind::Tls) << failed->error().display();
      continue;
    }
    ASSERT_TRUE(connect(harness, client.events));
    ASSERT_TRUE(subscribe(harness, client, "wss/echo", QoS::AtLeastOnce));
    ASSERT_TRUE(client.requests.try_publish("wss/echo", QoS::AtLeastOnce, false, "over wss"));
    auto echoed = harness.poll_until(client.events, [](const Event& e) { return incoming_publish(e); });
    ASSERT_TRUE(echoed && *echoed) << describe(echoed);
    EXPECT_EQ(incoming_publish(**echoed)->payload, "over wss");
  }
}

TEST_F(WebsocketClient, AddressAndUpgradeFailuresReadAsTheirKinds) {
  struct Case {
    const char* name;
    std::string url;
    ConnectionError::Kind kind;
  };
  const std::string base = "ws://" + broker->host() + ":" + std::to_string(broker->ws_port());
  // The first two addresses fail as URLs, one for an unclosed bracket and one for an empty host.
  // The third is well formed and reaches the bridge, which turns down the upgrade.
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
