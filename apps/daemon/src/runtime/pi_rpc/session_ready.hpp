#pragma once

// Making an attached session ready on a live host before a command that
// needs it (a prompt, a model change), whatever the host's dialect:
//   - a multi-session host (Host mode) opens the session when it does not
//     hold it; before it opens one more while 8 are open, it closes the
//     least recently used session that is not in a turn (none is closed
//     when all are in a turn: the host then holds more than 8);
//   - a single-session host (LegacyRpc) is switched to the session when it
//     is not current, under its switch lock and never while it is busy.
// Sessions closed here keep their routes and are reopened the same way on
// their next use; a host that died is replaced by the pool for the same key.
//
// Errors (agent kind): "unknown pi session <id>" without a route; the busy
// refusal of guard_switch; "pi host reopened <path> as <returned id>,
// expected <id>" when the host opened the file under another id; the pool's
// and the host request's errors unchanged.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"

namespace keshd::runtime::pi_rpc {

struct Shared;

namespace process {
class PiProcess;
}

// Open sessions a multi-session host keeps before it evicts an idle one.
inline constexpr std::size_t kHostSessionCap = 8;

// Before one more session opens on a multi-session host: when it holds
// kHostSessionCap or more, closes the least recently used one not in a turn
// (its route stays; it is reopened on its next use). Also used by attach.
boost::asio::awaitable<void> evict_over_session_cap(Shared& shared, process::PiProcess& host);

// The live host on which the session is open and current.
boost::asio::awaitable<std::expected<std::shared_ptr<process::PiProcess>, KeshError>> ensure_session_ready(
    Shared& shared, std::string acp_session_id);

}  // namespace keshd::runtime::pi_rpc
