#pragma once

// A runtime's event receiver lent to one caller for one turn. While it is
// out, the daemon's run loop does not poll the runtime, so every frame of
// the turn reaches the holder alone; the holder gives the receiver back with
// RuntimeManager::checkin_turn. `turn_lock` is a second reference to the
// runtime's turn lock, which the holder keeps for the whole turn.

#include <string>

#include "runtime/events/frame.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::turn {

struct CheckedOutTurn {
  std::string agent_id;
  events::EventReceiver event_rx;
  core::sync::AsyncLock turn_lock;
};

}  // namespace keshd::runtime::turn
