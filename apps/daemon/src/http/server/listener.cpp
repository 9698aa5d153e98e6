/*
 * Accepts TCP connections and serves HTTP requests on them, with one coroutine for accepting and
 * one per connection, spawned on a single strand. That strand stands in for a lock: the connection
 * map and the stopping and accepting marks are changed there once serving has begun. A stop sets
 * the mark, closes sockets so that pending operations end with an error, and lets the coroutines
 * unwind and remove their own entries. The last one to leave rings the wakeup that the graceful
 * stop waits on. Binding comes first, then start_serving, then a graceful stop or an abort.
 */
#include "http/server/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <exception>
#include <limits>
#include <map>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/listener/accept_pause.hpp"
#include "core/listener/connection_cap.hpp"
#include "core/log.hpp"
#include "core/sync/wakeup.hpp"
#include "http/server/wire_request.hpp"

namespace keshd::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Operations awaited with this return their error code as the first tuple element instead of
// throwing, so the coroutines can branch on it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "keshd::http::server";
constexpr std::size_t kReadChunk = 4096;

// Completion handler of the spawned coroutines: it gets a null pointer after a normal end, and
// otherwise the exception that left the coroutine, which has no caller to catch it.
void log_escaped(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "http listener: task failed", {{"error", error.what()}});
  } catch (...) {
    log::error(kLogTarget, "http listener: task failed");
  }
}

// A system error as the daemon shows one ("... (os error 98)").
std::string error_text(const boost::system::error_code& error) {
  // Values of these two categories are operating system error numbers. Those of other categories,
  // such as Beast's HTTP errors, have their own numbering and would be misread as such.
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return os_error_text(std::error_code(error.value(), std::system_category()));
  return error.message();
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

// Accepts numeric addresses alone, as make_address looks up no names: "localhost:80" is a syntax
// error. For "[::1]:80" the "]:" is found at index 4, so the host is the 3 characters from index 1
// and the port starts at index 6.
std::expected<tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  constexpr std::string_view kSyntax = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::unexpected(std::string(kSyntax));
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // An IPv6 host must be bracketed.
    if (host.find(':') != std::string_view::npos) return std::unexpected(std::string(kSyntax));
  }
  std::uint16_t port_number = 0;
  // The number must fill the whole text and fit 16 bits: "80x" stops before its end and "65536" is
  // out of range, so both are refused. Port 0 passes and lets the system choose one.
  const auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || parsed != std::errc() || end != port.data() + port.size())
    return std::unexpected(std::string(kSyntax));
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return std::unexpected(std::string(kSyntax));
  // An IPv4 host in brackets is not a socket address.
  if (text.starts_with('[') != address.is_v6()) return std::unexpected(std::string(kSyntax));
  return tcp::endpoint(address, port_number);
}

}  // namespace

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // The parameter has already been moved from when the acceptor is built, hence this->strand. That
  // relies on strand being declared before acceptor.
  Listener(asio::strand<asio::any_io_executor> strand, ListenerLimits limits)
      : strand(std::move(strand)),
        acceptor(this->strand),
        limits(limits),
        cap(limits.max_connections, std::string(kLogTarget),
            "http listener: connection limit reached; closing new connections") {}

  struct Connection {
    std::shared_ptr<beast::tcp_stream> stream;
    // Held in the map entry, so that the slot taken in accept_connections lasts as long as the
    // connection is registered.
    core::listener::ConnectionCap::Slot slot;
    // Waiting for the first byte of its next request.
    bool idle = true;
  };

  asio::strand<asio::any_io_executor> strand;
  tcp::acceptor acceptor;
  tcp::endpoint local;
  const ListenerLimits limits;
  const core::listener::ConnectionCap cap;
  RequestHandler handler;

  // Touched only on the strand.
  bool stopping = false;
  // True from start_serving until the accept loop has ended; a stop counts the loop as work still
  // to drain.
  bool accepting = false;
  // Counts up without reuse, so a connection that ends cannot erase the entry of a later one.
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Connection> connections;
  // Null until a graceful stop begins, which makes notify_if_drained do nothing during normal
  // service.
  std::shared_ptr<core::sync::Wakeup> drained;

  void notify_if_drained() {
    if (drained && !accepting && connections.empty()) drained->ring();
  }
  // Closes the streams but leaves the entries in place: a pending read or write then fails, and
  // serve_connection erases its own entry later. The map therefore does not change during this
  // loop.
  void close_connections(bool idle_only) {
    for (auto& [id, connection] : connections) {
      if (idle_only && !connection.idle) continue;
      connection.stream->close();
    }
  }
  void close_acceptor() {
    // Closing cancels a pending async_accept, which wakes the accept loop with operation_aborted.
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

namespace {

using Response = bhttp::response<bhttp::string_body>;

Response from_answer(http::Response answer, unsigned version, bool keep_alive) {
  Response response(static_cast<bhttp::status>(answer.status), version);
  // A header name that occurs twice ends with its last value, since set replaces an earlier field.
  for (auto& [name, value] : answer.headers)
    response.set(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  // Comes after the body is in place, because Content-Length is derived from it.
  response.prepare_payload();
  return response;
}

Response make_response(bhttp::status status, std::string body, unsigned version, bool keep_alive) {
  Response response(status, version);
  if (!body.empty()) response.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Reads one request and answers it; whether the connection may carry another.
asio::awaitable<bool> serve_request(std::shared_ptr<Listener> self, beast::tcp_stream& stream,
                                    beast::flat_buffer& buffer) {
  // The buffer may already hold the first bytes, read by serve_connection; the parser consumes
  // those before it reads from the socket.
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(self->limits.header_limit);
  // The head is read without a body limit so that a declared length over it
  // gets its own answer below.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Set once and not renewed before the body is read, so a slow head leaves less time for the
  // body.
  stream.expires_after(self->limits.read_deadline);
  auto [head_error, head_bytes] = co_await bhttp::async_read_header(stream, buffer, parser, kUseTuple);
  if (head_error) co_return false;

  const unsigned version = parser.get().version();
  Response response;
  bool keep_alive = false;
  // Empty for a chunked body, which declares no length and is measured while it is read instead.
  const auto declared = parser.content_length();
  // With a limit of 10, a declared 10 passes and 11 is refused. The body stays unread, so the
  // connection has to close: its bytes would otherwise be parsed as the next request.
  if (declared && *declared > self->limits.body_limit) {
    response = make_response(bhttp::status::payload_too_large, "length limit exceeded", version, false);
  } else {
    parser.body_limit(self->limits.body_limit);
    auto [body_error, body_bytes] = co_await bhttp::async_read(stream, buffer, parser, kUseTuple);
    if (body_error == bhttp::error::body_limit) {
      response = make_response(bhttp::status::payload_too_large,
                               "Failed to buffer the request body: length limit exceeded", version, false);
    } else if (body_error) {
      co_return false;
    } else {
      // A stop seen here makes the answer announce the close to the client. It is checked again
      // after the handler, since a stop can arrive while that is awaited.
      keep_alive = parser.get().keep_alive() && !self->stopping;
      if (self->handler) {
        http::Response answer = co_await self->handler(to_request(parser.get()));
        keep_alive = keep_alive && !self->stopping;
        response = from_answer(std::move(answer), version, keep_alive);
      } else {
        response = make_response(bhttp::status::not_found, "", version, keep_alive);
      }
    }
  }
  auto [write_error, written] = co_await bhttp::async_write(stream, response, kUseTuple);
  co_return !write_error && keep_alive;
}

asio::awaitable<void> serve_connection(std::shared_ptr<Listener> self, std::uint64_t id,
                                       std::shared_ptr<beast::tcp_stream> stream) {
  // Lives across requests because one read may bring in the start of the next request as well.
  beast::flat_buffer buffer;
  for (;;) {
    // Leftover bytes belong to a pipelined request, which is served at once without an idle wait.
    if (buffer.size() == 0) {
      // The lookup cannot miss: accept_connections adds the entry before it spawns this coroutine,
      // and nothing but the end of this coroutine erases it.
      self->connections.at(id).idle = true;
      // Needed when a stop came while the last answer was being written. The stop passed over this
      // connection as busy, and nothing else would close it before the grace ran out.
      if (self->stopping) break;
      stream->expires_after(self->limits.idle_timeout);
      // The bytes stay in the buffer for the parser; this read exists to wait for the first of
      // them under the idle timeout.
      auto [error, n] = co_await stream->async_read_some(buffer.prepare(kReadChunk), kUseTuple);
      if (error) break;
      buffer.commit(n);
    }
    self->connections.at(id).idle = false;
    const bool again = co_await serve_request(self, *stream, buffer);
    if (!again) break;
  }
  boost::system::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
  // Erased before the notification, which rings only when the map is empty.
  self->connections.erase(id);
  self->notify_if_drained();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> self) {
  while (!self->stopping) {
    auto [error, socket] = co_await self->acceptor.async_accept(kUseTuple);
    // A connection accepted just as the stop began is dropped here; its socket closes when it goes
    // out of scope.
    if (self->stopping || error == asio::error::operation_aborted) break;
    if (error) {
      log::warn(kLogTarget, "http listener: accept error", {{"error", error_text(error)}});
      // An error such as running out of file descriptors can persist, and an immediate retry would
      // spin. A stop during the pause is noticed by the loop condition afterwards.
      co_await core::listener::pause_after_accept_error();
      continue;
    }
    auto slot = self->cap.try_take();
    if (!slot) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::uint64_t id = self->next_id++;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    // The map and the coroutine share the stream, which lets a stop close it from outside while
    // the coroutine is waiting on it.
    self->connections.emplace(
        id, Listener::Connection{.stream = stream, .slot = std::move(*slot), .idle = true});
    asio::co_spawn(self->strand, serve_connection(self, id, std::move(stream)), log_escaped);
  }
  self->accepting = false;
  self->notify_if_drained();
}

asio::awaitable<bool> stop_on_strand(std::shared_ptr<Listener> self, std::chrono::milliseconds grace) {
  // Must be in place before anything is closed, so that the last coroutine to end finds a wakeup
  // to ring.
  self->drained = co_await core::sync::Wakeup::create();
  self->stopping = true;
  self->close_acceptor();
  self->close_connections(/*idle_only=*/true);
  // Without this check a listener with nothing running would wait out the whole grace, as no
  // coroutine is left to ring. Idle connections closed just above still count until their
  // coroutines have run.
  bool in_time = !self->accepting && self->connections.empty();
  if (!in_time) in_time = co_await self->drained->wait_for(grace);
  if (in_time) {
    log::info(kLogTarget, "http listener shut down cleanly");
    co_return true;
  }
  log::warn(kLogTarget,
            "http listener: connections still open after graceful shutdown timeout; dropping them",
            {{"timeout_ms", std::to_string(grace.count())}});
  // Does not wait for the coroutines; they hold the listener through self and end on their own.
  self->close_connections(/*idle_only=*/false);
  co_return false;
}

}  // namespace

std::expected<std::shared_ptr<Listener>, std::string> bind_listener(const asio::any_io_executor& executor,
                                                                    std::string_view bind,
                                                                    ListenerLimits limits) {
  auto endpoint = parse_socket_address(bind);
  if (!endpoint) return std::unexpected(fmt::format("invalid http.bind \"{}\": {}", bind, endpoint.error()));
  auto listener = std::make_shared<Listener>(asio::make_strand(executor), limits);
  auto& acceptor = listener->acceptor;
  const auto fail = [&](const boost::system::error_code& error) {
    return std::unexpected(fmt::format("bind {}: {}", endpoint_text(*endpoint), error_text(error)));
  };
  boost::system::error_code error;
  acceptor.open(endpoint->protocol(), error);
  if (error) return fail(error);
  // A restarted daemon may take its port back while old connections linger
  // in TIME_WAIT; a port that another socket listens on still fails.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return fail(error);
  acceptor.bind(*endpoint, error);
  if (error) return fail(error);
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return fail(error);
  // Read back from the socket because a requested port 0 has been replaced by the real one.
  listener->local = acceptor.local_endpoint(error);
  if (error) return std::unexpected(error_text(error));
  return listener;
}

std::string local_address(const Listener& listener) {
  return endpoint_text(listener.local);
}

std::uint16_t local_port(const Listener& listener) {
  return listener.local.port();
}

void start_serving(const std::shared_ptr<Listener>& listener, RequestHandler handler) {
  listener->handler = std::move(handler);
  // Set before the accept coroutine first runs, so that a stop that comes
  // first still waits for it to end.
  listener->accepting = true;
  asio::co_spawn(listener->strand, accept_connections(listener), log_escaped);
}

asio::awaitable<bool> stop_gracefully(std::shared_ptr<Listener> listener, std::chrono::milliseconds grace) {
  // Copied first: the argument order of the call below is unspecified, so the listener might be
  // moved from before its strand was read.
  auto strand = listener->strand;
  co_return co_await asio::co_spawn(strand, stop_on_strand(std::move(listener), grace), asio::use_awaitable);
}

void abort_listener(const std::shared_ptr<Listener>& listener) {
  // Posted so that the caller need not be on the strand. The captured pointer keeps the listener
  // alive until the handler has run.
  asio::post(listener->strand, [listener] {
    listener->stopping = true;
    listener->close_acceptor();
    listener->close_connections(/*idle_only=*/false);
  });
}

}  // namespace keshd::http::server
