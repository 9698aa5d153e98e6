#pragma once

// Serves one control-socket connection: one request in, at most one line
// out, then the connection is closed.
//
//   1. The peer must run as `allowed_uid` (SO_PEERCRED); any other peer is
//      closed before a byte is read.
//   2. Line 1 is a control word (with its argument lines) or a JSON command
//      (see request.hpp); every line read is bounded in length and the whole
//      request must arrive before `request_time_limit` has passed. A request
//      over 64 KiB is read under one of the `large_requests` permits shared
//      by the listener's connections (line_reader.hpp); its buffers are given
//      back once the request has become its command.
//   3. The command goes on the loop's queue (waiting for room); when the loop
//      is gone the connection closes silently.
//   4. A command with an answer waits for the loop's reply, for as long as
//      the loop takes, but no longer than its client stays: a client that
//      hangs up (closes, not merely ends its sending direction) ends the
//      wait and the reply is dropped.
//   5. The reply is written unchanged, then one line feed; the sending
//      direction is shut down and the connection closed.
// "resolve-reply-token" is answered here, by `resolve_reply_token`, without
// the loop. Reply texts may hold secrets (channel secret keys, QR login
// results) and are never logged.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/listener/connection_cap.hpp"
#include "core/sync/async_lock.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::control_socket {

// The answer to "resolve-reply-token": the resolver's JSON text for a token.
using ResolveReplyToken = std::function<std::string(std::string_view reply_token)>;

struct ConnectionOptions {
  ResolveReplyToken resolve_reply_token;
  uid_t allowed_uid = 0;  // the daemon's own user
  std::size_t max_line_bytes = std::size_t{64} * 1024 * 1024;
  // Connections served at once (listener.hpp).
  std::size_t max_connections = core::listener::kDefaultConnectionLimit;
  // Requests over 64 KiB read at once; the others wait with their reading.
  std::size_t large_requests_at_once = 2;
  std::chrono::steady_clock::duration request_time_limit = std::chrono::seconds(30);
  // How often a connection that waits for its reply looks for a hang-up.
  std::chrono::steady_clock::duration hangup_check_interval = std::chrono::milliseconds(100);
};

// The options of the daemon: its own user, the limits above.
ConnectionOptions default_connection_options(ResolveReplyToken resolve_reply_token);

boost::asio::awaitable<void> handle_control_conn(boost::asio::local::stream_protocol::socket stream,
                                                 CommandSender sender,
                                                 std::shared_ptr<const ConnectionOptions> options,
                                                 core::sync::AsyncLock large_requests);

}  // namespace keshd::daemon::server::control_socket
