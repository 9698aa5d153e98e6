#pragma once

// The coding-agent backend's single command loop: every AcpCommand of every
// session of every host, taken one at a time from the backend's 64-slot
// channel and handled completely (every host request awaited) before the
// next, so commands never overlap and each session's commands keep their
// order without a lock of their own. A slow host holds up the others by up
// to the request limit per request.
//
// No command fails back to its sender: each outcome is logged and the loop
// goes on. The loop holds the backend's shared state until the channel is
// closed (every sender gone) and empty, then drops it and ends.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/backend/command.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

boost::asio::awaitable<void> command_loop(std::shared_ptr<Shared> shared, backend::CommandReceiver receiver);

// Handles one command to its end (what the loop does with each).
boost::asio::awaitable<void> handle_command(std::shared_ptr<Shared> shared, backend::AcpCommand command);

}  // namespace keshd::runtime::pi_rpc
