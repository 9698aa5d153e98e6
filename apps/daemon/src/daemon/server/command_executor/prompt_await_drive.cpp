/*
 * Turns a prepared cron turn into a detached task that ends by queueing its outcome together with
 * the caller's reply. The drive takes the manager lock in separate holds (find the agent, check
 * out and prompt, check in) and leaves it free while the turn streams. The agent's turn lock is
 * taken between the first two holds and kept until the drive returns, so it brackets the checkout
 * and the checkin. Errors the drive detects travel as text in the outcome, so the queue arm sees
 * them the same way as a finished turn.
 */
#include "daemon/server/command_executor/prompt_await_drive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <utility>

#include "core/log.hpp"
#include "runtime/manager.hpp"
#include "runtime/turn_reply/awaited_turn.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;
using runtime::turn_reply::AwaitedTurn;
using runtime::turn_reply::TurnEnd;
using Outcome = std::expected<cron::FinishedCronTurn, std::string>;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::cron";

Outcome failed(std::string text) {
  return std::unexpected(std::move(text));
}

// The awaited turn as the cron arm reads it.
Outcome outcome_of(AwaitedTurn awaited) {
  // The end kind is weighed before the reply: Failed discards even a collected reply. With a
  // reply, TimedOut is still a success, flagged by timed_out, and Closed is a plain success;
  // without one, both become error text.
  const bool timed_out = awaited.end == TurnEnd::TimedOut;
  if (awaited.end == TurnEnd::Failed) return failed("agent turn failed: " + awaited.failure);
  if (!awaited.reply) {
    if (awaited.end == TurnEnd::Closed) return failed("ACP event channel closed before reply");
    return failed(std::move(awaited.failure));
  }
  cron::FinishedCronTurn finished;
  finished.text = std::move(awaited.reply->content);
  finished.turn_id = std::move(awaited.reply->turn_id);
  finished.timed_out = timed_out;
  return finished;
}

// Everything but the clock is taken by value, because the task outlives the call that spawned it;
// the clock must outlive the task.
asio::awaitable<void> run_turn(PromptAwaitQueues queues, PreparedCronTurn turn,
                               control_socket::TextReply reply, runtime::turn_reply::TurnClock& clock) {
  auto outcome = co_await drive_cron_turn(*queues.runtimes, queues.events, turn, clock);
  cron::CronTurnDone done{.reply = std::move(reply),
                          .session_id = turn.session_id,
                          .acp_session_id = turn.acp_session_id,
                          .outcome = std::move(outcome)};
  // A closed queue drops the turn and its reply: the caller sees the reply closed.
  (void)co_await queues.finished.send(std::move(done));
}

}  // namespace

// The caller keeps runtimes, turn and clock alive until this completes, since the coroutine holds
// only references to them.
asio::awaitable<Outcome> drive_cron_turn(runtime::SharedRuntimeManager& runtimes,
                                         std::optional<runtime::events::CheckedOutTurnSender> events,
                                         const PreparedCronTurn& turn,
                                         runtime::turn_reply::TurnClock& clock) {
  std::string agent_id;
  std::optional<core::sync::AsyncLock> turn_lock;
  {
    auto locked = co_await runtimes.lock();
    if (!locked) co_return failed("runtime manager unavailable");
    auto found = (*locked)->agent_id_by_acp_session(turn.acp_session_id);
    if (!found) co_return failed("no agent for acp_session_id " + turn.acp_session_id);
    agent_id = std::move(*found);
    // The handle is used only under this hold; the copied turn lock and agent id are what later
    // steps rely on.
    auto* handle = (*locked)->get_handle(agent_id);
    if (!handle) co_return failed("agent " + agent_id + " disappeared before turn");
    turn_lock = handle->turn_lock;
  }

  // Waited for with the manager released: the turn that holds this lock needs the manager to check
  // its frames in, so waiting here with the manager held would block both.
  auto turn_guard = co_await turn_lock->lock();
  if (!turn_guard) co_return failed("runtime manager unavailable");

  std::optional<runtime::events::EventReceiver> receiver;
  {
    // Checkout and prompt share one hold, so no other holder of the manager can step in between
    // them. The receiver is declared outside the block because it is read after the manager is let
    // go.
    auto locked = co_await runtimes.lock();
    if (!locked) co_return failed("runtime manager unavailable");
    auto checked_out = (*locked)->checkout_turn_for_acp(turn.acp_session_id);
    if (!checked_out) co_return failed("checkout_turn_for_acp: " + checked_out.error().message());
    receiver.emplace(std::move(checked_out->event_rx));
    std::string prompt = turn.prompt;
    std::vector<std::string> attachments;
    auto sent = co_await (*locked)->send_prompt_raw(agent_id, std::move(prompt), std::move(attachments),
                                                    std::nullopt, std::nullopt);
    // The frames go back under the same hold, before the error leaves, or the runtime would stay
    // checked out.
    if (!sent) {
      (*locked)->checkin_turn(agent_id, std::move(*receiver));
      co_return failed("send_prompt_raw: " + sent.error().message());
    }
  }

  runtime::turn_reply::AwaitTurnLimits limits;
  limits.idle_wait = std::chrono::seconds(turn.idle_timeout_secs);
  // The deadline is fixed only after the prompt went out, so queueing for the turn lock costs
  // nothing: with timeout_secs 600, a turn that waited 300 seconds for the lock still gets its
  // full 600.
  limits.deadline = clock.now() + std::chrono::seconds(turn.timeout_secs);
  runtime::turn_reply::AwaitTurnHooks hooks;
  // Both hooks capture this frame's locals by reference, which holds because await_turn is awaited
  // to its end right here.
  hooks.forward = [&](const runtime::events::AcpEventFrame& frame) {
    runtime::events::forward_checked_out_turn_event(events, agent_id, turn.acp_session_id, frame);
  };
  hooks.ingest = [&](const runtime::events::AcpEventFrame& frame) {
    // The hook cannot wait: while another step holds the manager, this
    // frame's aggregation is skipped and its text still counts as streamed.
    std::vector<runtime::turn_aggregator::EmittedMessage> emitted;
    if (auto locked = runtimes.try_lock()) {
      if (auto* aggregator = (*locked)->aggregator(agent_id)) emitted = aggregator->ingest(frame.event);
    }
    return emitted;
  };
  AwaitedTurn awaited = co_await runtime::turn_reply::await_turn(*receiver, clock, limits, std::move(hooks));

  {
    auto locked = co_await runtimes.lock();
    if (locked) {
      // The release comes before the checkin and under the same hold, so nobody can check the
      // frames out while the abandoned turn is still in place.
      if (awaited.end == TurnEnd::TimedOut) co_await (*locked)->release_after_abandoned_turn(agent_id);
      (*locked)->checkin_turn(agent_id, std::move(*receiver));
    }
  }
  co_return outcome_of(std::move(awaited));
}

StartPromptAwait prompt_await_starter(asio::any_io_executor executor, PromptAwaitQueues queues,
                                      runtime::turn_reply::TurnClock& clock) {
  return
      [executor, queues = std::move(queues), &clock](PreparedCronTurn turn, control_socket::TextReply reply) {
        // Each call copies the queues into its own task, since the starter may be called many
        // times; the copied shared_ptr keeps the manager alive for as long as the task runs.
        asio::co_spawn(executor, run_turn(queues, std::move(turn), std::move(reply), clock),
                       [](std::exception_ptr failure) {
                         if (!failure) return;
                         try {
                           std::rethrow_exception(failure);
                         } catch (const std::exception& error) {
                           log::error(kLogTarget, std::string("prompt-await task failed: ") + error.what());
                         }
                       });
      };
}

}  // namespace keshd::daemon::server::command_executor

#pragma GCC diagnostic pop
