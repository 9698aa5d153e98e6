#pragma once

// A session's turn as its route sees it, moved along by the agent's
// lifecycle events ("agent_start", "agent_end", "agent_settled"), none of
// which is forwarded itself.
//
// on_agent_start: the turn is open; a cancel of an earlier turn is
// forgotten and the per-turn translation state reset.
// on_agent_end: keeps the leaf id the agent reports (a string, even an
// empty one); with "willRetry": true the held provider error is dropped, so
// a retried attempt does not end the turn as failed.
//
// close_turn: when the session's route is in a turn, the turn ends with its
// closing error (an aborted turn reports "Aborted"; otherwise the held turn
// error, if any) and the status change Active -> Idle, sent through the
// session's sink with the turn's reply-to, which the route then no longer
// holds; then the host is retired if it was waiting for the turn to settle.
// Nothing happens without a route or a turn in flight. Never fails.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

void on_agent_start(Shared& shared, std::string_view acp_session_id);
void on_agent_end(Shared& shared, std::string_view acp_session_id, const nlohmann::ordered_json& event);
void close_turn(Shared& shared, std::string_view acp_session_id);

}  // namespace keshd::runtime::pi_rpc::events
