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

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace keshd::daemon::server::control_socket {

struct ReadLineError {
  enum class Kind { Io, NotUtf8, TooLong, TimedOut };
  Kind kind = Kind::Io;
  std::string text;  // for the log: the system's description, or ours
};

class LineReader {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  LineReader(Socket& socket, std::size_t max_line_bytes, std::chrono::steady_clock::time_point deadline)
      : socket_(socket), max_line_bytes_(max_line_bytes), deadline_(deadline) {
    // Reads try the socket first and wait only when it has nothing.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
  }

  boost::asio::awaitable<std::expected<std::string, ReadLineError>> read_line();

 private:
  // Reads more bytes into the buffer; false at the end of the stream.
  boost::asio::awaitable<std::expected<bool, ReadLineError>> fill();

  Socket& socket_;
  std::size_t max_line_bytes_;
  std::chrono::steady_clock::time_point deadline_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool at_end_ = false;
};

}  // namespace keshd::daemon::server::control_socket
