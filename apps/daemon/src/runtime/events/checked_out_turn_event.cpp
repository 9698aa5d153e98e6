/*
 * Creates the run loop's bounded channel and offers it copies of the frames an awaiting caller
 * reads for itself. The caller's frame is only read, so it stays usable whether or not the copy is
 * accepted.
 */
#include "runtime/events/checked_out_turn_event.hpp"

#include "core/log.hpp"

namespace keshd::runtime::events {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::events";

}  // namespace

std::pair<CheckedOutTurnSender, CheckedOutTurnReceiver> checked_out_turn_channel() {
  return core::sync::channel<CheckedOutTurnEvent>(kCheckedOutTurnCapacity);
}

void forward_checked_out_turn_event(const std::optional<CheckedOutTurnSender>& sender,
                                    std::string_view agent_id, std::string_view expected_session_id,
                                    const AcpEventFrame& frame) {
  if (!sender) return;
  CheckedOutTurnEvent copy{.agent_id = std::string(agent_id), .event = frame.event, .acp_session_id = {}};
  // An unset session covers two cases, a frame that names no session and one from the expected
  // session; the receiver cannot tell them apart.
  if (!frame.acp_session_id.empty() && frame.acp_session_id != expected_session_id)
    copy.acp_session_id = frame.acp_session_id;
  if (sender->try_send(std::move(copy))) return;
  log::debug(kLogTarget, "checked-out turn: live event channel full; dropping one streaming frame",
             {{"agent_id", std::string(agent_id)}});
}

}  // namespace keshd::runtime::events
