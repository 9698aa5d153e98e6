#pragma once

// Lines from a pipe (an agent host's standard output or error). Only the line
// feed (0x0A) ends a line; a carriage return before it stays part of the
// line, and so do U+2028 and U+2029. A line longer than the limit is read to
// its end and dropped whole, so memory stays near the limit; the reader then
// goes on with the next line. Bytes after the last line feed when the pipe
// ends come with the end (or the error), for a reader that takes them as a
// last line.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <system_error>

#include "quorval/fileio/unique_fd.hpp"

namespace keshd::runtime::pi_rpc {

struct LineRead {
  enum class Kind {
    line,      // `text` is the line without its line feed
    too_long,  // a line of `length` bytes (without its line feed) was dropped
    end,       // the pipe ended after `length` unterminated bytes, which are
               // `text` unless they are over the limit
    error,     // reading failed with `error`; `length` and `text` as for end
  };
  Kind kind = Kind::line;
  std::string text;
  std::size_t length = 0;
  std::error_code error;
};

class LineReader {
 public:
  static constexpr std::size_t kDefaultMaxLine = std::size_t{64} << 20;

  // Takes the descriptor, served on `executor`.
  LineReader(const boost::asio::any_io_executor& executor, quorval::fileio::UniqueFd fd,
             std::size_t max_line = kDefaultMaxLine);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line. After end or error every further call answers end.
  boost::asio::awaitable<LineRead> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace keshd::runtime::pi_rpc
