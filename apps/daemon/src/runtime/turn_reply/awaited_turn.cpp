/*
 * Runs one turn to its end by receiving frames in a loop and building the answer from them.
 * await_turn works out how long each wait may last, handle_frame applies a frame to the Collector
 * and says whether the turn is over, and salvaged makes the result when a wait or an agent error
 * cuts the turn short. The Collector belongs to a single call, so no text or deadline carries over
 * to another turn.
 */
#include "runtime/turn_reply/awaited_turn.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "runtime/turn_reply/frame_wait.hpp"
#include "runtime/turn_reply/reply.hpp"

namespace keshd::runtime::turn_reply {
namespace {

namespace asio = boost::asio;
using turn_aggregator::EmittedMessage;

// The answer collected so far, and the deadlines it is collected under.
struct Collector {
  std::vector<std::string> parts;
  std::string tail;
  Instant last_frame_at;
  std::optional<Instant> tool_deadline;
};

// `end` records why the turn stopped, not whether there is an answer. Either reply or failure is
// filled in, depending on whether the collected text is blank.
AwaitedTurn salvaged(TurnEnd end, const Collector& collected) {
  AwaitedTurn turn;
  turn.end = end;
  auto reply = salvage_timeout_emitted(collected.parts, collected.tail);
  if (reply)
    turn.reply = std::move(*reply);
  else
    turn.failure = std::move(reply.error());
  return turn;
}

bool ends_turn(const kesh::AcpEvent& event) {
  if (!event.event) return false;
  const auto* change = std::get_if<kesh::AcpEvent::StatusChange>(&*event.event);
  return change && change->value.old_status == kesh::AgentStatus::AGENT_STATUS_ACTIVE &&
         change->value.new_status == kesh::AgentStatus::AGENT_STATUS_IDLE;
}

// Handles one frame; the turn's outcome when the frame ends it.
std::optional<AwaitedTurn> handle_frame(const events::AcpEventFrame& frame, Instant now, Collector& collected,
                                        const AwaitTurnHooks& hooks) {
  collected.last_frame_at = now;
  apply_tool_deadline_from_event(frame.event, collected.tool_deadline, now);
  if (hooks.forward) hooks.forward(frame);

  const kesh::AcpEvent& event = frame.event;
  if (event.event) {
    if (const auto* error = std::get_if<kesh::AcpEvent::Error>(&*event.event)) {
      GatewayErrorAction action = gateway_error_action(error->value, collected.parts, collected.tail);
      // The text inside Salvage is not needed: salvaged composes it again from the same unchanged
      // parts and tail, and adds the interrupted metadata. Returning here or for Fail skips
      // hooks.ingest, so an error frame that ends the turn is forwarded but not ingested.
      if (std::holds_alternative<Salvage>(action)) return salvaged(TurnEnd::Salvaged, collected);
      if (auto* fail = std::get_if<Fail>(&action)) {
        AwaitedTurn failed;
        failed.end = TurnEnd::Failed;
        failed.failure = std::move(fail->text);
        return failed;
      }
    }
    // Must come before absorb_emitted, which clears the tail when this frame yields a reply.
    // Appended afterwards, text already in that reply could appear twice.
    if (const auto* output = std::get_if<kesh::AcpEvent::Output>(&*event.event))
      collected.tail += output->value.text;
  }

  std::vector<EmittedMessage> emitted;
  if (hooks.ingest) emitted = hooks.ingest(frame);
  if (!ends_turn(event)) {
    absorb_emitted(std::move(emitted), collected.parts, collected.tail);
    return std::nullopt;
  }
  // Copied because absorb_emitted moves the contents out, while final_agent_reply_emitted still
  // needs these messages for their metadata, turn id and attachments.
  std::vector<EmittedMessage> last = emitted;
  absorb_emitted(std::move(emitted), collected.parts, collected.tail);
  AwaitedTurn completed;
  completed.end = TurnEnd::Completed;
  completed.reply = final_agent_reply_emitted(collected.parts, collected.tail, last);
  return completed;
}

}  // namespace

asio::awaitable<AwaitedTurn> await_turn(events::EventReceiver& receiver, TurnClock& clock,
                                        AwaitTurnLimits limits, AwaitTurnHooks hooks) {
  Collector collected;
  // The start counts as a frame, so a turn that stays silent from the outset still runs into the
  // idle wait.
  collected.last_frame_at = clock.now();
  for (;;) {
    const Instant now = clock.now();
    // With an idle wait of 300 s, a last frame 100 s ago and a tool deadline 45 s away, this gives
    // min(200, 45) = 45 s. A caller's deadline 20 s away then cuts it to 20 s.
    Duration wait =
        wait_remaining_at(collected.last_frame_at, limits.idle_wait, collected.tool_deadline, now);
    if (limits.deadline)
      wait = std::min(wait, *limits.deadline > now ? *limits.deadline - now : Duration::zero());
    if (wait <= Duration::zero()) co_return salvaged(TurnEnd::TimedOut, collected);

    auto next = co_await receive_frame_until(receiver, clock, now + wait);
    if (!next)
      co_return salvaged(next.error() == FrameWaitEnd::Closed ? TurnEnd::Closed : TurnEnd::TimedOut,
                         collected);
    // The clock is read again because the wait may have been long; the earlier `now` would shorten
    // the next idle wait by that time.
    std::optional<AwaitedTurn> ended = handle_frame(*next, clock.now(), collected, hooks);
    if (ended) co_return std::move(*ended);
  }
}

}  // namespace keshd::runtime::turn_reply
