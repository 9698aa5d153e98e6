#pragma once

// The main loop's arm for the events of an awaited (checked-out) turn: the
// caller that reads the turn's frames passes each event on, and the loop
// gives it what the tick gives every other agent event:
//   1. a thinking or output event (event kinds 1 and 2) gets the agent's
//      current model, when one is recorded, in place of its own;
//   2. the agent's event sequence is advanced by one and becomes the
//      envelope's sequence (0 when the agent has no runtime), and the open
//      turn's id, if any, becomes its turn id;
//   3. the envelope (agent id, the frame's foreign agent session when there
//      is one, the time in whole Unix seconds) is appended to the agent's
//      event history and published to its sessions.
// The runtime manager's lock is held only for the reads and the counter,
// never across the history write or the publication.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string_view>

#include "history/store/event_history.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "runtime/events/checked_out_turn_event.hpp"
#include "runtime/manager.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::cron {

struct TurnEventServices {
  runtime::SharedRuntimeManager& runtimes;
  history::store::EventHistory& history;
  // Publishes the envelope on the live topics of its sessions.
  std::function<boost::asio::awaitable<void>(kesh::Envelope envelope)> publish_envelope_to_sessions;
};

// Advances the agent's event sequence and returns it; 0 (and nothing
// advanced) for an agent without a runtime. Call with the manager locked.
std::uint64_t next_event_sequence(runtime::RuntimeManager& manager, std::string_view agent_id);

boost::asio::awaitable<void> publish_cron_turn_event(runtime::events::CheckedOutTurnEvent event,
                                                     const TurnEventServices& services);

}  // namespace keshd::daemon::server::cron
