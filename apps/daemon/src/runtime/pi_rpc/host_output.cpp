/*
 * Drives a LineReader until the host's output ends and passes each line through read_host_line,
 * which decides between the client, the record handler and a log line. Both ways of failing, a
 * read error and bytes that are not UTF-8, end up in read_error, and the loop has one exit that
 * reports it through on_end.
 */
#include "runtime/pi_rpc/host_output.hpp"

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "runtime/pi_rpc/host_line.hpp"

namespace keshd::runtime::pi_rpc {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc";

// Output that is not UTF-8 cannot be read as lines any further.
std::error_code not_utf8_error() {
  return {EILSEQ, std::system_category()};
}

}  // namespace

asio::awaitable<void> read_host_output(quorval::fileio::UniqueFd stdout_fd, std::shared_ptr<PiClient> client,
                                       HostOutputHandlers handlers, HostOutputOptions options) {
  LineReader reader(co_await asio::this_coro::executor, std::move(stdout_fd), options.max_line_bytes);
  std::optional<std::error_code> read_error;
  while (true) {
    LineRead read = co_await reader.next();
    // Unterminated bytes that arrive along with a read error are not parsed.
    if (read.kind == LineRead::Kind::error) {
      read_error = read.error;
      break;
    }
    const bool last = read.kind == LineRead::Kind::end;
    if (last && read.length == 0) break;
    // For an ordinary line length stays 0, so the comparison makes sense only at the end. There a
    // mismatch means the tail was over the limit: with a limit of 100 and 150 leftover bytes,
    // length is 150 and text is empty.
    if (read.kind == LineRead::Kind::too_long || (last && read.text.size() != read.length)) {
      log::warn(kLogTarget, "pi stdout line too long; dropped",
                {{"bytes", std::to_string(read.length)}, {"limit", std::to_string(options.max_line_bytes)}});
      if (last) break;
      continue;
    }
    // Bytes after the last line feed are the last line.
    HostLine line = read_host_line(read.text);
    switch (line.kind) {
      case HostLine::Kind::blank:
        break;
      case HostLine::Kind::not_utf8:
        // The break leaves only the switch; the test after it ends the loop.
        read_error = not_utf8_error();
        break;
      case HostLine::Kind::not_json:
        log::debug(kLogTarget, "pi stdout non-JSON line dropped", {{"error", line.error}});
        break;
      case HostLine::Kind::response:
        client->resolve_response(std::move(line.value));
        break;
      case HostLine::Kind::record:
        // No line is read while this waits, so a handler that waited here for a response from the
        // same client would hold up the loop that delivers it.
        if (handlers.on_record) co_await handlers.on_record(std::move(line.value));
        break;
    }
    if (last || read_error) break;
  }
  if (handlers.on_end) handlers.on_end(read_error);
}

}  // namespace keshd::runtime::pi_rpc
