#pragma once

// The low layer of a host's output reader: reads the host's standard output
// line by line until it ends, bytes after the last line feed being the last
// line, and takes each line as read_host_line says (host_line.hpp):
//   - a blank line is skipped;
//   - a line that is not JSON is dropped (debug "pi stdout non-JSON line
//     dropped"); so is a line over the length limit (warning "pi stdout line
//     too long; dropped"), which the reader skips to its end;
//   - a line that is not UTF-8 ends the reading as a read error (EILSEQ);
//   - a record whose "type" is "response" goes to PiClient::resolve_response;
//   - every other record, whatever its type (events, dialogs, login records,
//     "host_ready", "host_error", types nobody knows), goes to on_record,
//     which is awaited before the next line is read.
// When the output ends or cannot be read, on_end is called once. It owns what
// the end of a host settles, in its order: the host's open turns close first,
// then every request waiting on the client fails (PiClient::fail_all_pending).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "quorval/fileio/unique_fd.hpp"
#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/line_reader.hpp"

namespace keshd::runtime::pi_rpc {

struct HostOutputHandlers {
  std::function<boost::asio::awaitable<void>(Json record)> on_record;
  // The read error, or nothing when the output simply ended. Must fail the
  // client's waiting requests, after whatever has to close before them.
  std::function<void(std::optional<std::error_code> read_error)> on_end;
};

struct HostOutputOptions {
  std::size_t max_line_bytes = LineReader::kDefaultMaxLine;
};

// Runs until the host's standard output ends; co_spawn it on the host's executor.
boost::asio::awaitable<void> read_host_output(quorval::fileio::UniqueFd stdout_fd,
                                              std::shared_ptr<PiClient> client, HostOutputHandlers handlers,
                                              HostOutputOptions options = {});

}  // namespace keshd::runtime::pi_rpc
