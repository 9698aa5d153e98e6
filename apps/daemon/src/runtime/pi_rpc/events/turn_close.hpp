#pragma once

// Closing a session's turn: when the session's route is in a turn, the turn
// ends with its closing error (an aborted turn reports "Aborted"; otherwise
// the stashed turn error, if any) and the status change Active -> Idle, sent
// through the session's sink with the turn's reply-to; then the host is
// retired if it was waiting for the turn to settle. Nothing happens without
// a route or a turn in flight. Never fails.

#include <string_view>

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::events {

void close_turn(Shared& shared, std::string_view acp_session_id);

}  // namespace keshd::runtime::pi_rpc::events
