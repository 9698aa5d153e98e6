/*
 * Moves bytes from the stream to the event loop with backpressure: a second chunk waits in
 * async_send until the first is received, and no further read starts meanwhile.
 */
#include "connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

namespace quorval::mqtt::detail {

namespace asio = boost::asio;

Connection::Connection(asio::any_io_executor strand, std::unique_ptr<ByteStream> stream)
    : strand_(std::move(strand)), stream_(std::move(stream)), chunks_(strand_, 1) {}

void Connection::start() {
  asio::co_spawn(strand_, read_loop(shared_from_this()), [](std::exception_ptr) {
    // read_loop takes every error as a value; nothing can escape it.
  });
}

void Connection::close() {
  if (closed_) return;
  // Set before the stream is closed, so that a read ended by this close leaves read_loop without
  // being recorded as a read error.
  closed_ = true;
  stream_->close();
  chunks_.close();
}

asio::awaitable<void> Connection::read_loop(std::shared_ptr<Connection> self) {
  for (;;) {
    std::string chunk;
    auto read = co_await self->stream_->read_some(chunk, std::nullopt);
    if (self->closed_) co_return;
    const bool failed = !read.has_value();
    boost::system::error_code status;
    if (failed) {
      // Stored before the send, so the receiver that gets the error code finds the reason already
      // set.
      self->read_error_ = std::move(read.error());
      status = asio::error::connection_aborted;
    }
    auto [ec] =
        co_await self->chunks_.async_send(status, std::move(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec || failed) co_return;
  }
}

}  // namespace quorval::mqtt::detail
