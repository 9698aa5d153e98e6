#pragma once

// The task side of "prompt-await": drives one prepared turn and hands its
// outcome, with the command's reply, to the main loop's finished-turn queue
// (whose arm records the reply and answers the caller).
//
// drive_cron_turn, in this order:
//   1. finds the agent of the turn's agent session and its runtime ("no agent
//      for acp_session_id {}", "agent {} disappeared before turn");
//   2. takes the runtime's turn lock, so awaited turns on one runtime follow
//      each other, and holds it to the end;
//   3. checks the runtime's event frames out ("checkout_turn_for_acp: {}")
//      and sends the prompt exactly as prepared ("send_prompt_raw: {}", the
//      frames then go back at once);
//   4. collects the turn: every frame is offered to the loop's awaited-turn
//      queue (never waiting) and fed to the runtime's turn aggregator; the
//      turn ends Active -> Idle, by an agent error, by the whole-turn or the
//      idle limit or a tool's deadline (timed out), or when the frames end
//      ("ACP event channel closed before reply", not timed out);
//   5. after a timed-out turn releases the abandoned turn, then checks the
//      frames back in.
// Failures are the outcome's error text, never a missing outcome. No turn
// trace is kept yet (the outcome carries none).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/sync/channel.hpp"
#include "daemon/server/command_executor/prompt_await.hpp"
#include "daemon/server/cron/cron_turn_done.hpp"
#include "runtime/events/checked_out_turn_event.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/turn_reply/clock.hpp"

namespace keshd::daemon::server::command_executor {

boost::asio::awaitable<std::expected<cron::FinishedCronTurn, std::string>> drive_cron_turn(
    runtime::SharedRuntimeManager& runtimes, std::optional<runtime::events::CheckedOutTurnSender> events,
    const PreparedCronTurn& turn, runtime::turn_reply::TurnClock& clock);

struct PromptAwaitQueues {
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes;
  // The main loop's awaited-turn events (1024) and finished cron turns (64).
  runtime::events::CheckedOutTurnSender events;
  core::sync::Sender<cron::CronTurnDone> finished;
};

// A StartPromptAwait that runs each turn in a detached task on `executor`:
// the drive, then a CronTurnDone on the finished-turn queue (waiting for
// room; dropped with its reply when the loop is gone).
StartPromptAwait prompt_await_starter(
    boost::asio::any_io_executor executor, PromptAwaitQueues queues,
    runtime::turn_reply::TurnClock& clock = runtime::turn_reply::steady_turn_clock());

}  // namespace keshd::daemon::server::command_executor
