#pragma once

// Routing of one host record that is not a response, in this order by its
// "type" (the empty text when it has no string type):
//   "extension_ui_request"         the dialog handling (dialogs.hpp)
//   a provider-login record        the login registry; a login that ended
//                                  with "success": true makes every other
//                                  live host reload its credentials
//   "host_ready"                   nothing; "host_error" is logged whole
//   then, by session (event_session; dropped with a debug line without one):
//   "agent_start", "agent_end", "agent_settled"   the turn (turn_close.hpp)
//   "compaction_start", "compaction_end"          a raw JSON event with the
//                                                 compaction payload
//   any other type                 translated (translate.hpp) and queued on
//                                  the session's sink with the turn's reply-to
// An event for a session without a route is dropped (the translation path
// logs it at debug level, the compaction path silently).
//
// The record's session: its "sessionId" when that is a non-empty string;
// otherwise the session the key's live host records as its own (the
// single-session dialect names none in its events).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/pi_rpc/client.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

inline constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::events";

std::optional<std::string> event_session(Shared& shared, const process::PoolKey& key,
                                         const nlohmann::ordered_json& event);

// `client` is the host's (answers to its dialogs, the origin of a refresh);
// may be null when the host is gone, and then nothing is written to it.
boost::asio::awaitable<void> handle_event(std::shared_ptr<Shared> shared, process::PoolKey key,
                                          std::shared_ptr<PiClient> client, nlohmann::ordered_json event);

}  // namespace keshd::runtime::pi_rpc::events
