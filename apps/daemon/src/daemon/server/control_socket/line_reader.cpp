/*
 * Cuts a socket stream into lines, with limits on length, time and the number of large requests.
 * read_line searches the buffer and calls fill only when no line feed is there; fill appends at
 * most one chunk, taking the large-request permit first once the buffer is big. Bytes after a line
 * stay buffered for the next read_line, and finish_request ends the sequence.
 */
#include "daemon/server/control_socket/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <array>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "quorval/async/race.hpp"
#include "quorval/types/text.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace asio = boost::asio;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 16 * 1024;

ReadLineError io_error(const boost::system::error_code& error) {
  return ReadLineError{ReadLineError::Kind::Io, os_error_text(std::error_code(error))};
}

ReadLineError timed_out() {
  return ReadLineError{ReadLineError::Kind::TimedOut, "no complete request in time"};
}

// Appends what the socket holds now, up to one chunk, without waiting. The
// chunk lives on the thread's stack, not in the connection's coroutine
// frame, so a waiting connection holds no read buffer at all.
boost::system::error_code read_available(LineReader::Socket& socket, std::string& buffer) {
  std::array<char, kChunk> chunk;
  boost::system::error_code error;
  const std::size_t n = socket.read_some(asio::buffer(chunk), error);
  if (!error) buffer.append(chunk.data(), n);
  return error;
}

}  // namespace

asio::awaitable<std::expected<std::string, ReadLineError>> LineReader::read_line() {
  for (;;) {
    // The search resumes where the last one stopped, so a long line is not rescanned for each
    // chunk. If "ab\ncd\n" arrives at once, the feed at 2 gives end 3 and the line "ab\n"; the
    // next call finds "cd\n" without touching the socket.
    const auto feed = buffer_.find('\n', scanned_);
    std::size_t end = 0;
    if (feed != std::string::npos) {
      // The feed's index equals the line's length without it, so a line of exactly max_line_bytes_
      // passes.
      if (feed > max_line_bytes_) break;
      end = feed + 1;
    } else {
      scanned_ = buffer_.size();
      if (scanned_ > max_line_bytes_) break;
      if (!at_end_) {
        auto more = co_await fill();
        if (!more) co_return std::unexpected(std::move(more.error()));
        at_end_ = !*more;
        continue;
      }
      // At the end of the stream the unfinished rest counts as a line; with nothing left it is
      // empty, which no earlier line can be, as those keep their line feed.
      end = buffer_.size();
    }
    std::string line;
    if (end == buffer_.size()) {
      // The usual case, one line per write: the buffer becomes the line.
      line = std::exchange(buffer_, std::string());
    } else {
      line.assign(buffer_, 0, end);
      buffer_.erase(0, end);
      // erase keeps the capacity, so the memory of a large line would otherwise stay with the few
      // bytes after it.
      if (buffer_.capacity() > kSmallRequestBytes) buffer_.shrink_to_fit();
    }
    // What remains may already hold line feeds, so the next search must start at the front.
    scanned_ = 0;
    // Checked on the whole line, since a chunk may end in the middle of a character.
    if (!quorval::types::text::is_valid_utf8(line))
      co_return std::unexpected(
          ReadLineError{ReadLineError::Kind::NotUtf8, "stream did not contain valid UTF-8"});
    co_return line;
  }
  co_return std::unexpected(ReadLineError{ReadLineError::Kind::TooLong,
                                          fmt::format("request line over {} bytes", max_line_bytes_)});
}

void LineReader::finish_request() {
  buffer_ = std::string();
  scanned_ = 0;
  large_permit_.reset();
}

asio::awaitable<std::expected<void, ReadLineError>> LineReader::take_large_permit() {
  asio::steady_timer timer(socket_.get_executor(), deadline_);
  auto waited = co_await quorval::async::race(large_requests_.lock(), timer.async_wait(kUseTuple));
  // The lock gives none only when its wait was cancelled, which here is the
  // deadline winning.
  if (waited.index() == 1 || !std::get<0>(waited)) co_return std::unexpected(timed_out());
  large_permit_ = std::move(*std::get<0>(waited));
  co_return std::expected<void, ReadLineError>();
}

asio::awaitable<std::expected<bool, ReadLineError>> LineReader::fill() {
  // Four full chunks of 16384 bytes reach 65536, so the fifth read needs the permit. Once taken,
  // it covers the request's later lines too.
  if (!large_permit_ && buffer_.size() >= kSmallRequestBytes) {
    auto taken = co_await take_large_permit();
    if (!taken) co_return std::unexpected(std::move(taken.error()));
  }
  for (;;) {
    // The bytes are usually there already: read them without a wait.
    const boost::system::error_code error = read_available(socket_, buffer_);
    if (!error) co_return true;
    if (error == asio::error::eof) co_return false;
    if (error != asio::error::would_block && error != asio::error::try_again)
      co_return std::unexpected(io_error(error));
    // The timer is set to the fixed deadline, so a client that sends in small pieces does not gain
    // time with each wait.
    asio::steady_timer timer(socket_.get_executor(), deadline_);
    auto waited = co_await quorval::async::race(socket_.async_wait(asio::socket_base::wait_read, kUseTuple),
                                                timer.async_wait(kUseTuple));
    if (waited.index() == 1) co_return std::unexpected(timed_out());
    const auto [wait_error] = std::get<0>(waited);
    if (wait_error) co_return std::unexpected(io_error(wait_error));
  }
}

}  // namespace keshd::daemon::server::control_socket
