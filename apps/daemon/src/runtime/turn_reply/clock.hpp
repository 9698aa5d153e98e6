#pragma once

// The time an awaited turn is measured by. Callers use the steady clock;
// tests drive a clock of their own so that idle waits and tool deadlines of
// minutes pass at once.

#include <boost/asio/awaitable.hpp>

#include "runtime/turn_reply/tool_deadline.hpp"

namespace keshd::runtime::turn_reply {

class TurnClock {
 public:
  virtual ~TurnClock() = default;
  virtual Instant now() const = 0;
  // Completes once now() has reached `deadline` (at once when it has), or
  // early when the waiting coroutine is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(Instant deadline) = 0;
};

// std::chrono::steady_clock, waited on with an Asio timer.
TurnClock& steady_turn_clock();

}  // namespace keshd::runtime::turn_reply
