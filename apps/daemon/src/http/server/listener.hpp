#pragma once

// The HTTP API's main listener: a bound TCP acceptor and every connection it
// accepted, each served by a coroutine of its own on one strand (Beast stays
// in listener.cpp).
//
// A connection reads one request at a time: the first byte within the idle
// timeout, then the whole request within the read deadline. A declared
// Content-Length over the body limit is answered 413 "length limit
// exceeded", a chunked body that grows past it 413 "Failed to buffer the
// request body: length limit exceeded"; both close the connection, as does
// an oversized or malformed head. Every other request is answered by the
// handler given to start_serving.
//
// At most `max_connections` connections are served at once; one accepted
// beyond them is closed at once (core/listener/connection_cap.hpp; warning
// "http listener: connection limit reached; closing new connections"). A
// failed accept logs "http listener: accept error" (field error), and the
// next accept waits a moment (core/listener/accept_pause.hpp).
//
// A graceful stop closes the acceptor and every connection that waits for
// its next request; a connection in the middle of a request may finish it
// and is closed after its answer. When connections remain at the end of the
// grace, the stop logs the warning "http listener: connections still open
// after graceful shutdown timeout; dropping them" (field timeout_ms) and
// closes them; otherwise it logs "http listener shut down cleanly".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/errors/message.hpp"

namespace keshd::http::server {

struct ListenerLimits {
  std::uint64_t body_limit = 0;
  std::uint32_t header_limit = 0;
  std::chrono::milliseconds read_deadline{0};
  std::chrono::milliseconds idle_timeout{0};
  std::size_t max_connections = 0;
};

class Listener;

// Answers one request whose body was read whole.
using RequestHandler = std::function<boost::asio::awaitable<Response>(Request)>;

// Parses `bind` ("host:port", an IPv6 host in brackets) and binds it.
// Errors: "invalid http.bind \"{}\": {}" and "bind {}: {}" (address, system
// error).
std::expected<std::shared_ptr<Listener>, std::string> bind_listener(
    const boost::asio::any_io_executor& executor, std::string_view bind, ListenerLimits limits);

// The bound address with its real port ("127.0.0.1:41234", "[::1]:41234").
std::string local_address(const Listener& listener);
std::uint16_t local_port(const Listener& listener);

// Starts accepting, answering with `handler`; call once.
void start_serving(const std::shared_ptr<Listener>& listener, RequestHandler handler);

// The graceful stop above; true when every connection ended within `grace`.
boost::asio::awaitable<bool> stop_gracefully(std::shared_ptr<Listener> listener,
                                             std::chrono::milliseconds grace);

// Closes the acceptor and every connection without waiting.
void abort_listener(const std::shared_ptr<Listener>& listener);

}  // namespace keshd::http::server
