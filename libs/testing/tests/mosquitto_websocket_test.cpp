// The broker's WebSocket listener, driven by a Beast client speaking MQTT 3.1.1
// from hand-built packets.
#include <sys/socket.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "mosquitto_clients.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/temp_home.hpp"

namespace quorval::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using ::testing::Contains;

// High byte first, as MQTT sends its integers: 60 becomes 0x00 0x3c. Bits above the low 16 are
// dropped, so values must stay at or below 65535.
void append_u16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// MQTT strings carry a two-byte length and no terminator, so "MQTT" becomes 00 04 followed by its
// four characters. An empty string is just 00 00.
void append_string(Bytes& out, const std::string& text) {
  append_u16(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

// Fixed header: packet type and flags, then the remaining length as a varint.
Bytes packet(std::uint8_t first_byte, const Bytes& rest) {
  Bytes out = {first_byte};
  std::size_t length = rest.size();
  // Seven bits go out per byte, lowest group first, with the top bit set while more follow. A
  // length of 200 gives 72 with 1 left over, so 0xc8 0x01. Testing at the end makes a length of 0
  // still write its one 0x00 byte.
  do {
    std::uint8_t digit = length % 128;
    length /= 128;
    out.push_back(length > 0 ? digit | 0x80 : digit);
  } while (length > 0);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The flags announce neither user name nor password, so the client id is the whole payload; a
// broker that demands a login refuses this packet.
Bytes connect_packet(const std::string& client_id) {
  Bytes rest;
  append_string(rest, "MQTT");
  rest.push_back(4);     // protocol level 3.1.1
  rest.push_back(0x02);  // clean session
  append_u16(rest, 60);  // keep-alive seconds
  append_string(rest, client_id);
  return packet(0x10, rest);
}

Bytes publish_packet(const std::string& topic, const std::string& payload) {
  Bytes rest;
  append_string(rest, topic);
  // The payload has no length prefix: it runs to the end of the packet. At QoS 0 no packet
  // identifier stands between it and the topic.
  rest.insert(rest.end(), payload.begin(), payload.end());
  return packet(0x30, rest);  // QoS 0, no retain
}

// A blocking WebSocket client whose reads give up after a few seconds rather
// than hang the test.
class WsClient {
 public:
  // Connects at once and throws if the connection fails; the WebSocket upgrade waits for
  // handshake().
  explicit WsClient(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    host_ = "127.0.0.1:" + std::to_string(port);
  }

  beast::error_code handshake(const std::string& path, const std::string& protocols) {
    // The decorator edits the upgrade request while handshake() builds it, so it has to be set
    // first. With empty `protocols` the header is left out altogether rather than sent blank.
    ws_.set_option(websocket::stream_base::decorator([protocols](websocket::request_type& request) {
      if (!protocols.empty()) request.set(http::field::sec_websocket_protocol, protocols);
    }));
    beast::error_code error;
    // The response is kept even when the server declines the upgrade, which lets a test read the
    // HTTP status afterwards.
    ws_.handshake(response_, host_, path, error);
    // Beast sends text frames unless told otherwise, and MQTT packets must travel in binary ones.
    ws_.binary(true);
    return error;
  }

  const websocket::response_type& response() const { return response_; }

  void send(const Bytes& bytes) { ws_.write(asio::buffer(bytes)); }

  // Reads frames until `count` bytes have come, or the connection ends.
  Bytes receive(std::size_t count, beast::error_code& error) {
    // Each read appends a whole message, so more than `count` bytes may arrive. An `error` already
    // set on entry prevents reading, leaving only what was buffered.
    while (buffer_.size() < count && !error)
      ws_.read(buffer_, error);
    auto data = static_cast<const std::uint8_t*>(buffer_.data().data());
    Bytes out(data, data + std::min(count, buffer_.size()));
    // Only the returned bytes are removed; any surplus stays for the next call.
    buffer_.consume(out.size());
    return out;
  }

 private:
  // Must be declared before ws_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::string host_;
};

// CONNACK with two bytes to follow: no session present, return code 0.
const Bytes kConnackAccepted = {0x20, 0x02, 0x00, 0x00};

TEST(MosquittoWebSocket, RelaysMqttBetweenWebSocketAndTcpClients) {
  TempHome home;
  auto broker = MosquittoBroker::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  Subscriber subscriber({.port = broker->tcp_port()}, "quorval/ws");
  // The message is sent at QoS 0 without retain, so a subscription made after it would never see
  // it.
  ASSERT_TRUE(subscriber.ready()) << broker->log();

  WsClient client(broker->ws_port());
  ASSERT_FALSE(client.handshake("/mqtt", "mqtt"));
  EXPECT_EQ(client.response()[http::field::sec_websocket_protocol], "mqtt");
  client.send(connect_packet("ws-publisher"));
  beast::error_code error;
  EXPECT_EQ(client.receive(4, error), kConnackAccepted) << error.message() << "\n" << broker->log();
  client.send(publish_packet("quorval/ws", "over websocket"));

  // The subscriber's debug lines are in the same output, so the payload is looked for among them.
  EXPECT_THAT(subscriber.finish(), Contains("over websocket"));
  EXPECT_THAT(broker->log(), ::testing::HasSubstr("as ws-publisher"));
}

TEST(MosquittoWebSocket, AcceptsBothPathsAndRefusesOthers) {
  TempHome home;
  auto broker = MosquittoBroker::start();
  ASSERT_TRUE(broker.has_value()) << broker.error().message;

  struct Case {
    const char* path;
    const char* protocols;
    unsigned status;  // 101 when the upgrade is accepted
  };
  // The cases also cover a query string after the path, a supported protocol listed second, no
  // protocol at all, and an offer with none the server speaks.
  const std::vector<Case> cases = {
      {"/mqtt", "mqtt", 101}, {"/", "mqtt", 101},      {"/mqtt?client=1", "mqttv3.1, mqtt", 101},
      {"/mqtt", "", 101},     {"/other", "mqtt", 404}, {"/mqtt", "chat", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " offering '" + c.protocols + "'");
    // Each case needs a connection of its own, since a WebSocket stream is upgraded once.
    WsClient client(broker->ws_port());
    beast::error_code handshake_error = client.handshake(c.path, c.protocols);
    EXPECT_EQ(client.response().result_int(), c.status);
    if (c.status != 101) {
      EXPECT_EQ(handshake_error, websocket::error::upgrade_declined) << handshake_error.message();
      continue;
    }
    ASSERT_FALSE(handshake_error) << handshake_error.message();
    // The subprotocol is echoed only when the client asked for it.
    EXPECT_EQ(client.response()[http::field::sec_websocket_protocol],
              std::string(c.protocols).empty() ? "" : "mqtt");
    client.send(connect_packet("paths"));
    beast::error_code error;
    EXPECT_EQ(client.receive(4, error), kConnackAccepted) << error.message();
  }
}

TEST(MosquittoWebSocket, BrokerDroppingTheClientClosesTheWebSocket) {
  TempHome home;
  auto broker = MosquittoBroker::start({.user = BrokerUser{"alice", "secret"}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;

  WsClient client(broker->ws_port());
  ASSERT_FALSE(client.handshake("/mqtt", "mqtt"));
  client.send(connect_packet("no-login"));
  beast::error_code error;
  // CONNACK "not authorised", then the broker hangs up and the bridge closes the WebSocket.
  EXPECT_EQ(client.receive(4, error), (Bytes{0x20, 0x02, 0x00, 0x05}));
  // The four CONNACK bytes are already consumed, so asking for one more forces a read that meets
  // the close. The `closed` error means a WebSocket close frame arrived, not just the end of the
  // TCP stream.
  client.receive(1, error);
  EXPECT_EQ(error, websocket::error::closed) << error.message();
}

}  // namespace
}  // namespace quorval::testing
