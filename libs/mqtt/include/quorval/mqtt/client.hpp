#pragma once

// Our own MQTT 3.1.1 client over TCP, TLS, WebSocket or WebSocket over TLS.
//
// make_client gives two halves, as the daemon's worker and the desktop's
// event loop use them:
//   - RequestSender: copyable; offers publish, subscribe, unsubscribe,
//     acknowledge and disconnect requests to a bounded queue and never waits
//     (a full or closed queue is an immediate ClientError);
//   - EventLoop: owns the options, the connection and the queue's receiving
//     side. Each poll() yields one Event or one ConnectionError. The first
//     poll connects (transport, TLS, WebSocket upgrade, CONNECT, CONNACK); a
//     poll after an error connects anew. Nothing happens between polls.
//
// With manual_acks the client never acknowledges an incoming QoS 1 or 2
// publication itself; the caller does, with try_ack. Outgoing QoS 1 and 2
// publications beyond the in-flight window wait inside the client.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorval/mqtt/packets.hpp"
#include "quorval/transport/tls.hpp"

namespace quorval::mqtt {

enum class Transport : std::uint8_t { Tcp, Tls, Ws, Wss };

struct MqttOptions {
  std::string client_id;
  // The broker host for Tcp and Tls; the whole URL ("ws://host:port/path")
  // for Ws and Wss.
  std::string broker_addr;
  std::uint16_t port = 1883;
  Transport transport = Transport::Tcp;
  // For Tls and Wss; the process-wide default configuration when unset.
  std::optional<transport::tls::TlsConfig> tls;
  std::optional<Credentials> credentials;
  std::chrono::seconds keep_alive{60};
  bool clean_session = true;
  bool manual_acks = false;
  std::size_t max_incoming_packet = 10 * 1024;
  std::size_t max_outgoing_packet = 10 * 1024;
  std::optional<LastWill> last_will;
  // When set, the TCP connection goes to this address (with `port`) instead
  // of the broker host; TLS still verifies the broker host's name.
  std::optional<std::string> connect_address_override;
  // Unacknowledged outgoing QoS 1 and 2 publications.
  std::uint16_t inflight = 100;
  // One connection attempt, up to the CONNACK.
  std::chrono::seconds connection_timeout{5};
};

// Why a request was not queued.
struct ClientError {
  enum class Kind : std::uint8_t { Full, Closed };
  Kind kind = Kind::Closed;
  std::string display() const;
};

// Why a poll failed. display() gives the texts callers show and match:
//   NetworkTimeout      "Network timeout"
//   Io                  "I/O: {detail}"
//   Tls                 "TLS: {detail}"
//   ConnectionRefused   "Connection refused, return code: `{name(code)}`"
//   NotConnAck          "Expected ConnAck packet, received: {detail}"
//   MqttState           "Mqtt state: {detail}"
//   FlushTimeout        "Flush timeout"
//   RequestsDone        "Requests done"
//   InvalidUrl          "Invalid Url: {detail}"
//   Websocket           "Websocket: {detail}"
//   WebsocketConnect    "Websocket Connect: {detail}"
//   WebsocketResponse   "Websocket response validation error: "
struct ConnectionError {
  enum class Kind : std::uint8_t {
    NetworkTimeout,
    Io,
    Tls,
    ConnectionRefused,
    NotConnAck,
    MqttState,
    FlushTimeout,
    RequestsDone,
    InvalidUrl,
    Websocket,
    WebsocketConnect,
    WebsocketResponse,
  };
  Kind kind = Kind::Io;
  std::string detail;
  ConnectReturnCode code = ConnectReturnCode::Success;  // ConnectionRefused only
  std::string display() const;
};

struct Client;
Client make_client(boost::asio::any_io_executor executor, MqttOptions options, std::size_t request_capacity);

namespace detail {
struct RequestQueue;
struct EventLoopState;
}  // namespace detail

class RequestSender {
 public:
  RequestSender() = default;  // detached: every request fails Closed

  // `tag` comes back in the Outgoing notice of the written publish.
  std::expected<void, ClientError> try_publish(std::string topic, QoS qos, bool retain, std::string payload,
                                               std::optional<std::uint64_t> tag = std::nullopt) const;
  // One SUBSCRIBE packet with every filter, in the order given.
  std::expected<void, ClientError> try_subscribe(std::vector<std::pair<std::string, QoS>> filters) const;
  std::expected<void, ClientError> try_subscribe(std::string topic, QoS qos) const;
  std::expected<void, ClientError> try_unsubscribe(std::string topic) const;
  // PUBACK (QoS 1) or PUBREC (QoS 2) for a received publication; nothing for
  // QoS 0.
  std::expected<void, ClientError> try_ack(const Publish& publish) const;
  std::expected<void, ClientError> try_disconnect() const;

 private:
  friend struct Client;
  friend Client make_client(boost::asio::any_io_executor, MqttOptions, std::size_t);
  explicit RequestSender(std::shared_ptr<detail::RequestQueue> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<detail::RequestQueue> queue_;
};

class EventLoop {
 public:
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // One event or one error. Cancelling the awaiting coroutine drops the
  // connection; the next poll connects anew.
  boost::asio::awaitable<std::expected<Event, ConnectionError>> poll();

  // The options the next connection attempt uses; a change (such as the
  // connect-address override) takes effect at the next connect.
  MqttOptions& options();
  const MqttOptions& options() const;

  // Drops the connection at once; requests still queued stay queued.
  void close();

 private:
  friend Client make_client(boost::asio::any_io_executor, MqttOptions, std::size_t);
  explicit EventLoop(std::unique_ptr<detail::EventLoopState> state);
  std::unique_ptr<detail::EventLoopState> state_;
};

struct Client {
  RequestSender requests;
  EventLoop events;
};

// No I/O: the first poll connects.
Client make_client(boost::asio::any_io_executor executor, MqttOptions options, std::size_t request_capacity);

}  // namespace quorval::mqtt
