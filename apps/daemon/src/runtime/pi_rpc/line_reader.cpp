/*
 * Cuts a byte stream into lines with one growing buffer. Each pass of next() first looks for a
 * complete line in what is buffered, then discards an overlong start, then reports the end, and
 * only then reads more. That order delivers every buffered line before the end or error, and lets
 * one read serve several calls.
 */
#include "runtime/pi_rpc/line_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

struct LineReader::State {
  State(const asio::any_io_executor& executor, quorval::fileio::UniqueFd fd, std::size_t limit)
      : descriptor(executor), max_line(limit) {
    boost::system::error_code ignored;
    // An invalid descriptor does not fail the construction; the stream stays unopened and the
    // first read reports the error.
    if (fd.valid()) descriptor.assign(fd.release(), ignored);
  }

  asio::posix::stream_descriptor descriptor;
  std::size_t max_line;
  // Unread bytes are buffer[start, size); no line feed lies in [start, scan).
  std::string buffer;
  std::size_t start = 0;
  std::size_t scan = 0;
  // Bytes of the current line already thrown away because it is too long.
  bool dropping = false;
  std::size_t dropped = 0;
  // Set once the pipe has ended: nothing (end of output) or the read error.
  std::optional<std::error_code> finished;
};

LineReader::LineReader(const asio::any_io_executor& executor, quorval::fileio::UniqueFd fd,
                       std::size_t max_line)
    : state_(std::make_unique<State>(executor, std::move(fd), max_line)) {}

// Defined here because the unique_ptr needs the complete State to destroy it.
LineReader::~LineReader() = default;

asio::awaitable<LineRead> LineReader::next() {
  State& s = *state_;
  while (true) {
    const std::size_t feed = s.buffer.find('\n', s.scan);
    if (feed != std::string::npos) {
      // Counts discarded bytes too. With a limit of 10, 12 bytes without a feed are dropped, and a
      // following "abc" plus feed gives 12 + 3 = 15, reported as too_long.
      const std::size_t length = s.dropped + (feed - s.start);
      LineRead read;
      if (s.dropping || length > s.max_line) {
        read = LineRead{.kind = LineRead::Kind::too_long, .length = length};
      } else {
        read = LineRead{.kind = LineRead::Kind::line, .text = s.buffer.substr(s.start, feed - s.start)};
      }
      s.start = s.scan = feed + 1;
      s.dropping = false;
      s.dropped = 0;
      co_return read;
    }
    // The next search starts at the new bytes, so a long line is not scanned again after each
    // chunk.
    s.scan = s.buffer.size();
    // A line of exactly max_line bytes is kept. As the check comes before each read, the buffer
    // holds at most max_line plus one chunk.
    if (s.dropping || s.buffer.size() - s.start > s.max_line) {
      // Nothing of this line will be kept: count it and let the bytes go.
      s.dropped += s.buffer.size() - s.start;
      s.dropping = true;
      s.buffer.clear();
      s.start = s.scan = 0;
    }

    if (s.finished) {
      const std::size_t tail = s.dropped + (s.buffer.size() - s.start);
      std::string text = s.dropping ? std::string() : s.buffer.substr(s.start);
      s.buffer.clear();
      s.start = s.scan = s.dropped = 0;
      s.dropping = false;
      // Clears the error but leaves finished set, so later calls answer end with length 0 and
      // never read again.
      const std::error_code error = std::exchange(*s.finished, std::error_code());
      co_return LineRead{.kind = error ? LineRead::Kind::error : LineRead::Kind::end,
                         .text = std::move(text),
                         .length = tail,
                         .error = error};
    }

    // Consumed bytes are removed only before a read, so handing out many short lines does not
    // shift the buffer each time.
    if (s.start > 0) {
      s.buffer.erase(0, s.start);
      s.scan -= s.start;
      s.start = 0;
    }
    const std::size_t old_size = s.buffer.size();
    s.buffer.resize(old_size + kChunk);
    // The read writes straight into the buffer, which must not change until it completes; calls to
    // next() therefore must not overlap.
    auto [error, got] = co_await s.descriptor.async_read_some(
        asio::buffer(s.buffer.data() + old_size, kChunk), asio::as_tuple(asio::use_awaitable));
    s.buffer.resize(old_size + got);
    if (error == asio::error::eof)
      s.finished = std::error_code();
    else if (error)
      s.finished = std::error_code(error.value(), std::system_category());
  }
}

}  // namespace keshd::runtime::pi_rpc
