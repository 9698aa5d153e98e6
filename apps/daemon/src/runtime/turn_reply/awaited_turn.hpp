#pragma once

// Awaiting one turn on a checked-out frame receiver: the loop that a prompt
// awaited by a scheduled job or a command, or a chat channel's turn, runs
// between sending its prompt and checking the receiver back in.
//
// Each wait lasts at most what is left of the idle wait since the last frame,
// cut to the running tool's deadline (its declared limit + 15 s) and to the
// caller's own overall deadline. For each frame, in this order:
//   1. the last-frame instant becomes now and the tool deadline follows the
//      frame (apply_tool_deadline_from_event);
//   2. hooks.forward hands a copy to the run loop (it must never wait: a
//      full checked-out-turn channel drops the copy);
//   3. an agent error goes to gateway_error_action: Continue goes on, Salvage
//      ends the turn with the answer collected so far, Fail ends it failed;
//   4. output text is appended to the tail;
//   5. hooks.ingest feeds the runtime's turn aggregator, and what it emits
//      is absorbed into the answer;
//   6. the status change Active -> Idle ends the turn with
//      final_agent_reply_emitted.
// When a wait runs out, or the frames end (every sender gone), the answer
// collected so far is salvaged (salvage_timeout_emitted).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/events/frame.hpp"
#include "runtime/turn_aggregator/emitted_message.hpp"
#include "runtime/turn_reply/clock.hpp"

namespace keshd::runtime::turn_reply {

struct AwaitTurnLimits {
  // How long the turn may stay silent.
  Duration idle_wait{};
  // The caller's own limit on the whole turn, if any.
  std::optional<Instant> deadline;
};

struct AwaitTurnHooks {
  // Hands a copy of the frame to the run loop without waiting; may be empty.
  std::function<void(const events::AcpEventFrame&)> forward;
  // Feeds the frame's event to the runtime's turn aggregator and gives what
  // it emitted; empty when the runtime has no aggregator.
  std::function<std::vector<turn_aggregator::EmittedMessage>(const events::AcpEventFrame&)> ingest;
};

enum class TurnEnd {
  Completed,  // Active -> Idle: `reply` is the turn's answer
  Salvaged,   // an agent error after some answer text: `reply` holds that text
  Failed,     // an agent error that fails the turn: `failure` is its text
  TimedOut,   // a wait ran out: `reply` when some text was collected, else `failure`
  Closed,     // the frames ended: as TimedOut
};

struct AwaitedTurn {
  TurnEnd end = TurnEnd::Completed;
  std::optional<turn_aggregator::EmittedMessage> reply;
  // Failed: the error's details (or message); TimedOut or Closed without a
  // reply: "ACP turn timed out".
  std::string failure;
};

boost::asio::awaitable<AwaitedTurn> await_turn(events::EventReceiver& receiver, TurnClock& clock,
                                               AwaitTurnLimits limits, AwaitTurnHooks hooks);

}  // namespace keshd::runtime::turn_reply
