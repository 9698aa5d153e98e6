#pragma once

// The control socket's listener: binds the Unix stream socket at `path` and
// serves every connection in a task of its own (connection.hpp), handing
// each one a clone of `sender`. Called once during start-up; it waits for
// nothing. When the folder cannot be made or the bind fails, the error is
// logged, the sender dropped, and the daemon runs on without a control
// socket.
//
// Only the daemon's own user may reach the socket:
//   - missing folders above it are made owner-only (private_dir);
//   - the socket file is 0600 whatever the file-creation mask, and never
//     exists with a wider mode (the mode is set on the socket before bind);
//   - a socket file left at the path by an earlier daemon is replaced, but
//     anything else found there (a file, folder or link) is left alone and
//     the bind fails;
//   - every connection checks its peer's user (connection.hpp).
// At most `options.max_connections` connections are served at once; one
// accepted beyond them is closed at once (warning "keshd.sock: connection
// limit reached; closing new connections", core/listener/connection_cap.hpp).
// An accept error is logged and accepting goes on after 200 ms
// (core/listener/accept_pause.hpp).

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>

#include "daemon/server/control_socket/connection.hpp"
#include "daemon/server/control_socket/sock_command.hpp"

namespace keshd::daemon::server::control_socket {

void spawn_sock_listener(const boost::asio::any_io_executor& executor, const std::filesystem::path& path,
                         CommandSender sender, ConnectionOptions options);

}  // namespace keshd::daemon::server::control_socket
