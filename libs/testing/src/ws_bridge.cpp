/*
 * Lets MQTT clients reach a plain TCP broker over WebSocket by giving each accepted client its own
 * broker connection and relaying bytes both ways. accept_clients starts one serve_client per
 * connection, which checks the HTTP upgrade, connects to the broker and then runs a coroutine for
 * each direction. The two directions share a Session, and when one ends it closes a connection so
 * that the other ends too. The coroutines run on the io context inside Impl, so the bridge must
 * live as long as its clients need it.
 */
#include "ws_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <string_view>

#include "asio_listen.hpp"
#include "io_thread.hpp"

namespace quorval::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct WsBridge::Impl {
  std::uint16_t port = 0;
  IoThread io;  // last: its coroutines go before the rest
};

namespace {

// Errors arrive as the first tuple element instead of being thrown, so a dropped connection ends a
// loop quietly.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kUpgradeTimeout = 10s;

using WsStream = websocket::stream<beast::tcp_stream>;

// One relayed client: its WebSocket and its connection to the broker, shared
// by the two directions and gone when both have ended.
struct Session {
  Session(beast::tcp_stream client, const tcp::socket::executor_type& executor)
      : ws(std::move(client)), broker(executor) {}
  WsStream ws;
  tcp::socket broker;
};

bool is_mqtt_path(std::string_view target) {
  // Cuts off a query, so "/mqtt?x=1" counts as "/mqtt". Without a question mark find gives npos
  // and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  return path == "/mqtt" || path == "/";
}

// Whether a Sec-WebSocket-Protocol list such as "mqttv3.1, mqtt" names `protocol`.
bool offers(std::string_view list, std::string_view protocol) {
  // For "mqttv3.1, mqtt" and "mqtt", the first item differs as a whole; the second is trimmed of
  // its blank and matches. Case counts, and blank items are skipped.
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    std::size_t first = item.find_first_not_of(" \t");
    std::size_t last = item.find_last_not_of(" \t");
    if (first != std::string_view::npos && item.substr(first, last - first + 1) == protocol) return true;
  }
  return false;
}

asio::awaitable<void> refuse(beast::tcp_stream& stream, http::status status, unsigned version) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "text/plain");
  response.body() = "this endpoint takes MQTT over WebSocket on /mqtt\n";
  // Closing after the reply fits the shutdown below; prepare_payload then sets the length from the
  // finished body.
  response.keep_alive(false);
  response.prepare_payload();
  co_await http::async_write(stream, response, use_tuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> client_to_broker(std::shared_ptr<Session> session) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, read] = co_await session->ws.async_read(buffer, use_tuple);
    if (read_error) break;
    auto [write_error, written] = co_await asio::async_write(session->broker, buffer.data(), use_tuple);
    if (write_error) break;
    // async_read appends to the buffer, so without this the bytes already sent would go out again.
    buffer.consume(buffer.size());
  }
  // The broker sees the client go, as it would for a direct connection.
  boost::system::error_code ignored;
  // This also ends the pending read in broker_to_client.
  session->broker.shutdown(tcp::socket::shutdown_both, ignored);
  session->broker.close(ignored);
}

asio::awaitable<void> broker_to_client(std::shared_ptr<Session> session) {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [read_error, read] = co_await session->broker.async_read_some(asio::buffer(chunk), use_tuple);
    if (read_error) break;
    // Each chunk becomes one message of up to 16 KiB, whatever packets it holds. MQTT over
    // WebSocket allows packets to be split or joined across messages.
    auto [write_error, written] =
        co_await session->ws.async_write(asio::buffer(chunk.data(), read), use_tuple);
    if (write_error) break;
  }
  // The broker dropped the client (refused login, DISCONNECT, stop): close the
  // WebSocket too; the other direction's pending read takes the close reply.
  if (session->ws.is_open()) co_await session->ws.async_close(websocket::close_code::normal, use_tuple);
}

asio::awaitable<void> serve_client(tcp::socket client, std::uint16_t broker_port) {
  auto executor = client.get_executor();
  beast::tcp_stream stream(std::move(client));
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  // One limit for reading the whole upgrade request, so a silent client does not hold its
  // connection open for long.
  stream.expires_after(kUpgradeTimeout);
  auto [read_error, read] = co_await http::async_read(stream, buffer, request, use_tuple);
  if (read_error) co_return;
  if (!websocket::is_upgrade(request) || !is_mqtt_path(request.target())) {
    co_await refuse(stream, http::status::not_found, request.version());
    co_return;
  }
  // A client that names no subprotocol is let in and gets none back; one whose list lacks mqtt is
  // refused with a 400.
  const std::string_view offered = request[http::field::sec_websocket_protocol];
  const bool wants_mqtt = offers(offered, "mqtt");
  if (!offered.empty() && !wants_mqtt) {
    co_await refuse(stream, http::status::bad_request, request.version());
    co_return;
  }

  // The WebSocket layer brings its own time-outs, and the timer of the stream beneath it must be
  // off for that.
  stream.expires_never();
  auto session = std::make_shared<Session>(std::move(stream), executor);
  WsStream& ws = session->ws;
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Set before async_accept, which builds the reply. The subprotocol is named only if the client
  // offered it, since a client rejects one it did not ask for.
  ws.set_option(websocket::stream_base::decorator([wants_mqtt](websocket::response_type& response) {
    if (wants_mqtt) response.set(http::field::sec_websocket_protocol, "mqtt");
  }));
  // MQTT must travel in binary messages, not text.
  ws.binary(true);
  auto [accept_error] = co_await ws.async_accept(request, use_tuple);
  if (accept_error) co_return;

  const tcp::endpoint broker(asio::ip::address_v4::loopback(), broker_port);
  auto [connect_error] = co_await session->broker.async_connect(broker, use_tuple);
  // The upgrade is already done, so the failure is told by a close code rather than an HTTP
  // status.
  if (connect_error) {
    co_await ws.async_close(websocket::close_code::try_again_later, use_tuple);
    co_return;
  }
  // The broker's direction runs on its own while this coroutine carries on as the client's. Each
  // has its own share of the session, so either may finish first.
  asio::co_spawn(executor, broker_to_client(session), report_exception);
  co_await client_to_broker(session);
}

asio::awaitable<void> accept_clients(tcp::acceptor acceptor, std::uint16_t broker_port) {
  for (;;) {
    auto [error, client] = co_await acceptor.async_accept(use_tuple);
    // A cancelled or closed listener ends the loop; another error costs only that one connection.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(client), broker_port), report_exception);
  }
}

}  // namespace

WsBridge::WsBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsBridge::WsBridge(WsBridge&&) noexcept = default;
WsBridge& WsBridge::operator=(WsBridge&&) noexcept = default;
WsBridge::~WsBridge() = default;

std::uint16_t WsBridge::port() const {
  return impl_->port;
}

std::expected<WsBridge, FixtureError> WsBridge::start(std::uint16_t broker_port) {
  auto impl = std::make_unique<Impl>();
  auto acceptor = listen_on_loopback(impl->io.context(), "WebSocket listener");
  if (!acceptor) return std::unexpected(acceptor.error());
  boost::system::error_code error;
  // Read before the acceptor moves into the coroutine below, after which it is no longer usable
  // here.
  const auto bound = acceptor->local_endpoint(error);
  if (error) return std::unexpected(FixtureError{"WebSocket listener address: " + error.message()});
  impl->port = bound.port();
  asio::co_spawn(impl->io.context(), accept_clients(std::move(*acceptor), broker_port), report_exception);
  return WsBridge(std::move(impl));
}

}  // namespace quorval::testing
