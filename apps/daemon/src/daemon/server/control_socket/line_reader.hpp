#pragma once

// Reads the lines of one control-socket request through one buffer, so
// argument lines that came in the same write as the first line are kept.
// A line runs up to and including its line feed, or to the end of the
// stream; at the end of the stream a read gives the empty text.
//
// Every read is bounded: a line longer than `max_line_bytes` (its line feed
// not counted) fails with TooLong, and a read still unfinished at `deadline`
// fails with TimedOut, so a client can neither fill the daemon's memory nor
// hold a connection open by staying silent. Bytes that are not UTF-8 fail
// with NotUtf8.
//
// Memory: the buffer grows with the bytes that came, nothing is reserved
// ahead of them, and a buffer that grew past `kSmallRequestBytes` is given
// back once its line has been taken out. Once its buffer holds
// `kSmallRequestBytes`, a request reads on only with a permit of
// `large_requests`, shared by every connection of the listener, and reads
// nothing while it waits for one (the deadline still holds); it keeps the
// permit until finish_request(), or until the reader goes. So only as many
// large requests as that lock has permits are read and taken apart at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/sync/async_lock.hpp"

namespace keshd::daemon::server::control_socket {

inline constexpr std::size_t kSmallRequestBytes = 64 * 1024;

struct ReadLineError {
  enum class Kind { Io, NotUtf8, TooLong, TimedOut };
  Kind kind = Kind::Io;
  std::string text;  // for the log: the system's description, or ours
};

class LineReader {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  LineReader(Socket& socket, std::size_t max_line_bytes, std::chrono::steady_clock::time_point deadline,
             core::sync::AsyncLock large_requests)
      : socket_(socket),
        max_line_bytes_(max_line_bytes),
        deadline_(deadline),
        large_requests_(std::move(large_requests)) {
    // Reads try the socket first and wait only when it has nothing.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  boost::asio::awaitable<std::expected<std::string, ReadLineError>> read_line();

  // The request has been read and turned into its command: the buffer (with
  // any bytes after the request) and the large-request permit, if taken, go
  // back. The reader reads no more after this.
  void finish_request();

  // What the buffer holds in memory now (its capacity), for tests.
  std::size_t buffer_capacity() const { return buffer_.capacity(); }

 private:
  // Reads more bytes into the buffer; false at the end of the stream.
  boost::asio::awaitable<std::expected<bool, ReadLineError>> fill();
  // Takes a large-request permit, waiting until the deadline for one.
  boost::asio::awaitable<std::expected<void, ReadLineError>> take_large_permit();

  Socket& socket_;
  std::size_t max_line_bytes_;
  std::chrono::steady_clock::time_point deadline_;
  core::sync::AsyncLock large_requests_;
  std::optional<core::sync::AsyncLock::Guard> large_permit_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool at_end_ = false;
};

}  // namespace keshd::daemon::server::control_socket
