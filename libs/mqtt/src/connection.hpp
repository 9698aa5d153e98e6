#pragma once

// One open connection after its CONNACK: the byte stream and a reader task
// that keeps one read pending and hands each chunk over through a channel of
// one. The event loop never cancels a read (a cancelled TLS or WebSocket read
// can leave the stream unusable); it waits on the channel instead, so it can
// race incoming bytes against requests and the keep-alive timer.
//
// Everything here runs on the event loop's strand. close() ends the reader;
// the reader holds the connection alive until it has returned.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/mqtt/client.hpp"
#include "transport.hpp"

namespace quorval::mqtt::detail {

// A chunk, or an error code with the read's error kept in read_error().
using ChunkChannel = boost::asio::experimental::channel<void(boost::system::error_code, std::string)>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor strand, std::unique_ptr<ByteStream> stream);

  // Starts the reader task on the strand.
  void start();

  // The next chunk read; an error code when the read failed (then the reader
  // has ended and read_error() says why).
  ChunkChannel& chunks() { return chunks_; }
  const std::optional<ConnectionError>& read_error() const { return read_error_; }

  boost::asio::awaitable<std::expected<void, ConnectionError>> write(std::string_view bytes,
                                                                     Clock::time_point deadline) {
    return stream_->write(bytes, deadline);
  }

  void close();

 private:
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Connection> self);

  boost::asio::any_io_executor strand_;
  std::unique_ptr<ByteStream> stream_;
  ChunkChannel chunks_;
  std::optional<ConnectionError> read_error_;
  bool closed_ = false;
};

}  // namespace quorval::mqtt::detail
