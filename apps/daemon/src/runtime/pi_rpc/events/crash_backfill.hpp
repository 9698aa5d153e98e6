#pragma once

// When a host dies on its own in the middle of a turn, the output it wrote
// before it died may never have reached the reader. The crash path reopens
// the session in a live host of the same key (started when needed) and
// replays the session's persisted entries since the last leaf the agent
// reported, then closes the turn as usual.
//
// backfill_and_close: without a route nothing happens; without a known leaf
// the turn is closed without replay; a failed replay is logged ("pi crash
// backfill failed; closing turn without replay") and the turn closed anyway.
//
// try_backfill: ensure the key's host (a single-session host: nothing to
// replay), {"type": "open_session", "sessionPath"} must answer the same
// session id at /data/sessionId, the session is recorded as open on that
// host, {"type": "get_entries", "sessionId", "since": leaf} gives the
// entries at /data/entries (none when that is no array); they are replayed
// through the route's translation state and queued with the turn's
// reply-to ("pi crash backfill replayed persisted tail", replayed = count).
// Errors: those of the pool and of the host's requests, and "pi host
// reopened {path} as {id received}, expected {session id}".

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

boost::asio::awaitable<void> backfill_and_close(std::shared_ptr<Shared> shared, process::PoolKey key,
                                                std::string acp_session_id);

boost::asio::awaitable<std::expected<void, KeshError>> try_backfill(std::shared_ptr<Shared> shared,
                                                                    process::PoolKey key,
                                                                    std::string acp_session_id,
                                                                    std::string session_path,
                                                                    std::string leaf_id);

}  // namespace keshd::runtime::pi_rpc::events
