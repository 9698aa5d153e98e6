#pragma once

// The hand-over of an awaited turn's events to the daemon's run loop. A
// caller that has checked a runtime's frame receiver out reads the turn's
// frames itself; so that the live channel and the session outputs still see
// them, it offers a copy of each event to the run loop through a bounded
// channel. The offer never waits: when the channel is full or closed the
// copy is dropped with the debug line "checked-out turn: live event channel
// full; dropping one streaming frame" (agent_id) and the caller goes on.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sync/channel.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/events/frame.hpp"

namespace keshd::runtime::events {

struct CheckedOutTurnEvent {
  std::string agent_id;  // the agent whose checked-out turn produced the event
  kesh::AcpEvent event;
  // The frame's session, only when it is not the one the caller expects.
  std::optional<std::string> acp_session_id;

  bool operator==(const CheckedOutTurnEvent&) const = default;
};

inline constexpr std::size_t kCheckedOutTurnCapacity = 1024;

using CheckedOutTurnSender = core::sync::Sender<CheckedOutTurnEvent>;
using CheckedOutTurnReceiver = core::sync::Receiver<CheckedOutTurnEvent>;

// The run loop's channel of kCheckedOutTurnCapacity items.
std::pair<CheckedOutTurnSender, CheckedOutTurnReceiver> checked_out_turn_channel();

// Offers a copy of `frame`'s event without waiting; nothing when `sender` is
// absent. The frame's session is carried unless it is empty or equal to
// `expected_session_id`; its reply-to is not carried.
void forward_checked_out_turn_event(const std::optional<CheckedOutTurnSender>& sender,
                                    std::string_view agent_id, std::string_view expected_session_id,
                                    const AcpEventFrame& frame);

}  // namespace keshd::runtime::events
