#pragma once

// The Prompt command of the command loop: starts or steers a turn of an
// attached session and waits only for the host's acceptance; the turn then
// reports through agent events.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/backend/command.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

namespace process {
struct PoolKey;
}

// When the pool waits to retire the key's host and no route of it is in a
// turn, retires it now. After a failed prompt and at a turn's close.
void retire_stale_host_after_turn(Shared& shared, const process::PoolKey& key);

boost::asio::awaitable<void> do_prompt(std::shared_ptr<Shared> shared, backend::Prompt command);

}  // namespace keshd::runtime::pi_rpc
