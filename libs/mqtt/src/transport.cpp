/*
 * Opens a byte stream to the broker over TCP, TLS, WebSocket or WebSocket over TLS, and hides the
 * difference behind one class template. Opening goes in layers: work out the target, resolve it,
 * connect, then do the TLS handshake and the WebSocket upgrade where the transport asks for them;
 * the first failure ends it with a ConnectionError. One deadline covers all of this, set on the
 * TCP stream at connect and carried along as outer layers wrap it. Once the stream is open, reads
 * and writes set their own deadlines.
 */
#include "transport.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <type_traits>
#include <utility>
#include <vector>
#include "quorval/async/race.hpp"

namespace quorval::mqtt::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an awaited operation yield its error code as a value instead of throwing, so plain tests
// can turn it into a ConnectionError.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 64 * 1024;

using Kind = ConnectionError::Kind;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<PlainStream>;
using WssStream = websocket::stream<TlsStream>;

// True for a WebSocket over either lower layer. StreamOf uses it at compile time to choose between
// whole messages and raw bytes.
template <typename>
inline constexpr bool kIsWebsocket = false;
template <typename Next>
inline constexpr bool kIsWebsocket<websocket::stream<Next>> = true;

ConnectionError error(Kind kind, std::string detail = {}) {
  return ConnectionError{.kind = kind, .detail = std::move(detail)};
}

// Errors from OpenSSL and errors from the stream wrapper around it have separate categories, so
// both are tested.
bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() ||
         ec.category() == asio::ssl::error::get_stream_category();
}

// The category is taken from a sample code; the library's WebSocket errors share it.
bool is_websocket_error(const error_code& ec) {
  return ec.category() == websocket::make_error_code(websocket::error::closed).category();
}

// A failed read or write of an open stream.
ConnectionError stream_error(const error_code& ec) {
  if (ec == beast::error::timeout) return error(Kind::NetworkTimeout);
  // Must come before the category tests: stream_truncated is also a TLS error and closed a
  // WebSocket one, so a peer hanging up would otherwise be reported as a Tls or Websocket failure.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed) {
    return error(Kind::Io, "connection closed by peer");
  }
  if (is_tls_error(ec)) return error(Kind::Tls, ec.message());
  if (is_websocket_error(ec)) return error(Kind::Websocket, ec.message());
  return error(Kind::Io, ec.message());
}

// Owns an open stream and, for TLS, its configuration. Reads share chunk_ and message_, so only
// one read may be pending at a time; one write may run beside it.
template <typename Stream>
class StreamOf final : public ByteStream {
 public:
  StreamOf(Stream stream, std::optional<transport::tls::TlsConfig> tls)
      : tls_(std::move(tls)), stream_(std::move(stream)) {}

  // Appends to buffer and keeps what it held, so a packet split over several reads comes together
  // there. A failed read leaves buffer unchanged.
  asio::awaitable<std::expected<void, ConnectionError>> read_some(
      std::string& buffer, std::optional<Clock::time_point> deadline) override {
    arm(deadline);
    if constexpr (kIsWebsocket<Stream>) {
      // Clearing keeps the allocation for the next message. A flat buffer is contiguous, so one
      // append below copies the whole message.
      message_.clear();
      auto [ec, read] = co_await stream_.async_read(message_, kUseTuple);
      if (ec) co_return std::unexpected(stream_error(ec));
      const auto data = message_.cdata();
      buffer.append(static_cast<const char*>(data.data()), data.size());
    } else {
      // Completes as soon as some bytes are there, at most kReadChunk of them, and not when a
      // packet is complete.
      auto [ec, read] = co_await stream_.async_read_some(asio::buffer(chunk_), kUseTuple);
      if (ec) co_return std::unexpected(stream_error(ec));
      buffer.append(chunk_.data(), read);
    }
    co_return std::expected<void, ConnectionError>{};
  }

  // The buffers only refer to bytes, so the caller must keep that memory alive until the write
  // completes.
  asio::awaitable<std::expected<void, ConnectionError>> write(std::string_view bytes,
                                                              Clock::time_point deadline) override {
    beast::get_lowest_layer(stream_).expires_at(deadline);
    error_code ec;
    if constexpr (kIsWebsocket<Stream>) {
      std::tie(ec, std::ignore) = co_await stream_.async_write(asio::buffer(bytes), kUseTuple);
    } else {
      // Repeats partial writes until all of bytes is out or one fails. The WebSocket branch sends
      // bytes as one message instead.
      std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(bytes), kUseTuple);
    }
    // A stale write deadline would also cut off writes that a TLS or
    // WebSocket read makes on its own (alerts, pongs).
    beast::get_lowest_layer(stream_).expires_never();
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return std::expected<void, ConnectionError>{};
  }

  // Drops the socket without a TLS shutdown or a WebSocket close frame. Pending reads and writes
  // end with an error.
  void close() override { beast::get_lowest_layer(stream_).close(); }

 private:
  // The timer of the next read: only timers without a pending operation
  // change, so a write in progress keeps its own deadline.
  void arm(std::optional<Clock::time_point> deadline) {
    auto& lowest = beast::get_lowest_layer(stream_);
    if (deadline) {
      lowest.expires_at(*deadline);
    } else {
      // The old deadline has to be cleared, or this read would be cut off at a time meant for an
      // earlier operation, such as opening the stream.
      lowest.expires_never();
    }
  }

  // Declared before the stream: the stream's TLS session uses its context.
  std::optional<transport::tls::TlsConfig> tls_;
  Stream stream_;
  std::array<char, kReadChunk> chunk_{};
  beast::flat_buffer message_;
};

struct Target {
  std::string host;  // resolved, verified, and sent as the Host header
  std::string path;  // WebSocket only
};

// Over TCP and TLS the address is a bare host; the WebSocket transports expect a full URI. Port
// and TLS use come from the options, not from the URI.
std::expected<Target, ConnectionError> target_of(const MqttOptions& options) {
  if (options.transport == Transport::Tcp || options.transport == Transport::Tls) {
    return Target{.host = options.broker_addr, .path = {}};
  }
  auto url = boost::urls::parse_uri(options.broker_addr);
  if (!url) return std::unexpected(error(Kind::InvalidUrl, url.error().message()));
  // host_address() gives an IPv6 address without brackets, as the resolver needs it; host_header
  // puts them back. The path stays percent-encoded, ready for the request line.
  Target target{.host = std::string(url->host_address()), .path = std::string(url->encoded_path())};
  if (target.host.empty()) return std::unexpected(error(Kind::InvalidUrl, "empty host"));
  // A request target cannot be empty. A path /mqtt with the query a=1 becomes /mqtt?a=1, and the
  // same query without a path becomes /?a=1.
  if (target.path.empty()) target.path = "/";
  if (url->has_query()) target.path += "?" + std::string(url->encoded_query());
  return target;
}

// The system resolver cannot be cancelled, so its answer comes through a
// channel that the deadline can stop waiting for; a late answer is dropped.
asio::awaitable<std::expected<std::vector<tcp::endpoint>, ConnectionError>> resolve(
    const std::string& host, std::uint16_t port, Clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  // Room for one result lets the handler's try_send store it even when nobody is receiving yet.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  // The handler holds shared pointers to the channel and the resolver, so both outlive this
  // coroutine if the deadline passes first.
  resolver->async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                          [channel, resolver](error_code ec, tcp::resolver::results_type results) {
                            channel->try_send(ec, std::move(results));
                          });
  asio::steady_timer timer(executor, deadline);
  auto outcome =
      co_await quorval::async::race(channel->async_receive(kUseTuple), timer.async_wait(kUseTuple));
  // Index 1 is the timer, the second operation given to race.
  if (outcome.index() == 1) {
    resolver->cancel();
    co_return std::unexpected(error(Kind::NetworkTimeout));
  }
  auto [ec, results] = std::get<0>(std::move(outcome));
  if (ec) co_return std::unexpected(error(Kind::Io, ec.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results)
    endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<std::expected<PlainStream, ConnectionError>> connect_tcp(const MqttOptions& options,
                                                                         const std::string& host,
                                                                         Clock::time_point deadline) {
  // The override changes only where the socket connects. The TLS server name and the Host header
  // still use the target's host.
  const std::string& address = options.connect_address_override.value_or(host);
  auto endpoints = co_await resolve(address, options.port, deadline);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  PlainStream stream(co_await asio::this_coro::executor);
  // Stays in force after the connect, so it also limits the handshakes that run on this stream
  // later. They set no deadline of their own and just test for the timeout.
  stream.expires_at(deadline);
  // Tries the endpoints in turn, all within the one deadline.
  auto [ec, endpoint] = co_await stream.async_connect(*endpoints, kUseTuple);
  if (ec == beast::error::timeout) co_return std::unexpected(error(Kind::NetworkTimeout));
  if (ec) co_return std::unexpected(error(Kind::Io, ec.message()));
  co_return std::move(stream);
}

asio::awaitable<std::expected<TlsStream, ConnectionError>> handshake_tls(PlainStream tcp_stream,
                                                                         const transport::tls::TlsConfig& tls,
                                                                         const std::string& host) {
  TlsStream stream(std::move(tcp_stream), tls.asio_context());
  // Ties the session to the host before the handshake starts; a name it refuses ends the attempt
  // with nothing sent over TLS.
  if (!transport::tls::prepare_client_session(stream.native_handle(), host)) {
    co_return std::unexpected(error(Kind::Tls, "invalid server name: " + host));
  }
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kUseTuple);
  if (ec == beast::error::timeout) co_return std::unexpected(error(Kind::NetworkTimeout));
  if (ec) {
    // Only TLS errors get the detailed description drawn from the session; a connection lost
    // during the handshake is reported as Io.
    if (is_tls_error(ec))
      co_return std::unexpected(
          error(Kind::Tls, transport::tls::describe_tls_failure(ec.message(), stream.native_handle())));
    co_return std::unexpected(error(Kind::Io, ec.message()));
  }
  co_return std::move(stream);
}

// Brackets keep the colons of an IPv6 address apart from the port, and the scheme's default port
// is left out. Host ::1 with port 8080 gives [::1]:8080; with TLS and port 443 it gives [::1].
std::string host_header(const std::string& host, std::uint16_t port, bool tls) {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string text = ipv6 ? "[" + host + "]" : host;
  if (port != (tls ? 443 : 80)) text += ":" + std::to_string(port);
  return text;
}

template <typename Next>
asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> upgrade(
    Next next, const MqttOptions& options, const Target& target,
    std::optional<transport::tls::TlsConfig> tls) {
  websocket::stream<Next> ws(std::move(next));
  // MQTT over WebSocket requires the client to offer the mqtt subprotocol; the answer is checked
  // after the handshake.
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& request) { request.set(http::field::sec_websocket_protocol, "mqtt"); }));
  // Room for the largest packet and a little framing around it.
  ws.read_message_max(options.max_incoming_packet + 1024);
  // MQTT packets must travel in binary frames, and a Beast stream sends text unless told
  // otherwise.
  ws.binary(true);
  websocket::response_type response;
  const std::string host = host_header(target.host, options.port, tls.has_value());
  auto [ec] = co_await ws.async_handshake(response, host, target.path, kUseTuple);
  if (ec == beast::error::timeout) co_return std::unexpected(error(Kind::NetworkTimeout));
  if (ec) {
    std::string detail = ec.message();
    if (response.result_int() != 0) detail += " (HTTP " + std::to_string(response.result_int()) + ")";
    co_return std::unexpected(error(Kind::Websocket, std::move(detail)));
  }
  // A server can accept the upgrade without choosing the subprotocol, so a successful handshake
  // alone does not show that it speaks MQTT.
  if (response[http::field::sec_websocket_protocol] != "mqtt") {
    co_return std::unexpected(error(Kind::WebsocketResponse));
  }
  co_return std::make_unique<StreamOf<websocket::stream<Next>>>(std::move(ws), std::move(tls));
}

}  // namespace

asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> open_stream(
    const MqttOptions& options, Clock::time_point deadline) {
  auto target = target_of(options);
  if (!target) co_return std::unexpected(target.error());

  auto tcp_stream = co_await connect_tcp(options, target->host, deadline);
  if (!tcp_stream) co_return std::unexpected(tcp_stream.error());

  const bool websocket = options.transport == Transport::Ws || options.transport == Transport::Wss;
  const bool tls = options.transport == Transport::Tls || options.transport == Transport::Wss;
  if (!tls) {
    // The nullopt also tells upgrade that there is no TLS, which makes 80 the port left out of the
    // Host header.
    if (websocket) co_return co_await upgrade(std::move(*tcp_stream), options, *target, std::nullopt);
    co_return std::make_unique<StreamOf<PlainStream>>(std::move(*tcp_stream), std::nullopt);
  }

  // A copy of its own, used for the handshake and then moved into the StreamOf, so the open stream
  // does not depend on the options staying alive.
  transport::tls::TlsConfig config = options.tls ? *options.tls : transport::tls::default_tls_config().config;
  auto tls_stream = co_await handshake_tls(std::move(*tcp_stream), config, target->host);
  if (!tls_stream) co_return std::unexpected(tls_stream.error());
  if (websocket) co_return co_await upgrade(std::move(*tls_stream), options, *target, std::move(config));
  co_return std::make_unique<StreamOf<TlsStream>>(std::move(*tls_stream), std::move(config));
}

}  // namespace quorval::mqtt::detail
