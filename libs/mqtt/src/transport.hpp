#pragma once

// One byte stream to the broker, whichever transport carries it: TCP, TLS
// over TCP, WebSocket or WebSocket over TLS (binary messages, subprotocol
// "mqtt"). The event loop sees bytes only; MQTT framing is not done here.
//
// open_stream resolves and connects to the broker host, or to
// connect_address_override with the broker's port when that is set; TLS still
// verifies the broker host's name. Everything up to the returned stream
// happens before `deadline` (a late step fails with NetworkTimeout).
//
// A stream allows one read and one write at a time, concurrently, from one
// strand. Failures read as the ConnectionError kinds callers show: Io with
// the system's description, Tls with OpenSSL's, Websocket* for the upgrade,
// NetworkTimeout when a deadline passed.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/mqtt/client.hpp"

namespace quorval::mqtt::detail {

using Clock = std::chrono::steady_clock;

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Appends at least one byte to `buffer`. With a deadline a late read fails
  // with NetworkTimeout; without one it waits as long as the peer is silent.
  // The peer's orderly close is the Io error "connection closed by peer".
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> read_some(
      std::string& buffer, std::optional<Clock::time_point> deadline) = 0;

  // Writes all of `bytes` (one binary message on WebSocket) or fails with
  // NetworkTimeout when `deadline` passes first.
  virtual boost::asio::awaitable<std::expected<void, ConnectionError>> write(std::string_view bytes,
                                                                             Clock::time_point deadline) = 0;

  // Closes the socket at once; pending operations complete with an error.
  // Must run on the stream's strand.
  virtual void close() = 0;
};

// The stream is bound to the calling coroutine's executor (a strand).
boost::asio::awaitable<std::expected<std::unique_ptr<ByteStream>, ConnectionError>> open_stream(
    const MqttOptions& options, Clock::time_point deadline);

}  // namespace quorval::mqtt::detail
