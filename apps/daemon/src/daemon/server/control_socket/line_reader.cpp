#include "daemon/server/control_socket/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <utility>
#include <variant>

#include "core/error.hpp"
#include "quorval/async/race.hpp"
#include "quorval/types/text.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace asio = boost::asio;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kChunk = 64 * 1024;

ReadLineError io_error(const boost::system::error_code& error) {
  return ReadLineError{ReadLineError::Kind::Io, os_error_text(std::error_code(error))};
}

}  // namespace

asio::awaitable<std::expected<std::string, ReadLineError>> LineReader::read_line() {
  for (;;) {
    const auto feed = buffer_.find('\n', scanned_);
    std::size_t end = 0;
    if (feed != std::string::npos) {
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
      end = buffer_.size();
    }
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end);
    scanned_ = 0;
    if (!quorval::types::text::is_valid_utf8(line))
      co_return std::unexpected(
          ReadLineError{ReadLineError::Kind::NotUtf8, "stream did not contain valid UTF-8"});
    co_return line;
  }
  co_return std::unexpected(ReadLineError{ReadLineError::Kind::TooLong,
                                          fmt::format("request line over {} bytes", max_line_bytes_)});
}

asio::awaitable<std::expected<bool, ReadLineError>> LineReader::fill() {
  const std::size_t old_size = buffer_.size();
  buffer_.resize(old_size + kChunk);
  for (;;) {
    // The bytes are usually there already: read them without a wait.
    boost::system::error_code error;
    const std::size_t n = socket_.read_some(asio::buffer(buffer_.data() + old_size, kChunk), error);
    if (!error) {
      buffer_.resize(old_size + n);
      co_return true;
    }
    if (error == asio::error::eof) {
      buffer_.resize(old_size);
      co_return false;
    }
    if (error != asio::error::would_block && error != asio::error::try_again) {
      buffer_.resize(old_size);
      co_return std::unexpected(io_error(error));
    }
    asio::steady_timer timer(socket_.get_executor(), deadline_);
    auto waited = co_await quorval::async::race(socket_.async_wait(asio::socket_base::wait_read, kUseTuple),
                                                timer.async_wait(kUseTuple));
    if (waited.index() == 1) {
      buffer_.resize(old_size);
      co_return std::unexpected(ReadLineError{ReadLineError::Kind::TimedOut, "no complete request in time"});
    }
    const auto [wait_error] = std::get<0>(waited);
    if (wait_error) {
      buffer_.resize(old_size);
      co_return std::unexpected(io_error(wait_error));
    }
  }
}

}  // namespace keshd::daemon::server::control_socket
