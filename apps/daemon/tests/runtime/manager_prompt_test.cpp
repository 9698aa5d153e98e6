// Prompt delivery, cancels, lending a turn's events and polling them.

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "ops_fixture.hpp"

namespace keshd::runtime::testing_ops {
namespace {

using Prompts = RuntimeOps;

// Both headers are compared as part of one whole string further down, so a change of wording,
// spacing or the trailing newline in the manager's text has to be made here as well.
constexpr std::string_view kInjectedHeader =
    "[Quorval Instructions — follow for all replies in this session. Do not acknowledge separately. Reply "
    "only "
    "to the user prompt that follows.]\n";
constexpr std::string_view kSilentHeader =
    "[Context — messages received in this session while you were not mentioned. Read for context but do not "
    "reply to them. Reply only to the user prompt that follows.]\n";

// Takes the vector by value so that the single command can be moved out. It throws because a fatal
// gtest assertion cannot be used in a function that returns a value. A count other than one raises
// logic_error, and a command of another kind makes std::get throw, so both end the test as failed.
backend::Prompt only_prompt(std::vector<backend::AcpCommand> commands) {
  if (commands.size() != 1)
    throw std::logic_error("expected one command, got " + std::to_string(commands.size()));
  return std::get<backend::Prompt>(std::move(commands[0]));
}

TEST_F(Prompts, APromptWithoutQueuedContextCarriesExactlyItsText) {
  started("s1");
  auto ids = finish(manager().send_prompt("s1", "hello", {"file:/a.png"}));
  ASSERT_TRUE(ids) << ids.error().message();
  // The ids answered are those of the silent messages folded into the prompt, so with nothing
  // queued the list is empty even though the send succeeded.
  EXPECT_TRUE(ids->empty());
  backend::Prompt prompt = only_prompt(queued_commands());
  EXPECT_EQ(prompt.acp_session_id, "pi:/sessions/s1.jsonl");
  EXPECT_EQ(prompt.text, "hello");
  EXPECT_EQ(prompt.attachments, std::vector<std::string>{"file:/a.png"});
  const RuntimeHandle* handle = manager().get_handle("s1");
  EXPECT_EQ(handle->status, AgentStatus::AGENT_STATUS_ACTIVE);
  EXPECT_EQ(handle->last_prompt, "hello");
}

TEST_F(Prompts, InjectedThenSilentContextGoInFrontOfThePrompt) {
  RuntimeHandle& handle = started("s1");
  // The first item has a key and the second an empty one. The key decides the rendering: "[system]
  // be brief" against a bare "use metric units".
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "system", "be brief"));
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "", "use metric units"));
  // Queued out of order on purpose: m2 carries 20 and m1 carries 10. The text and the returned ids
  // must both list m1 first, so the order of the queue is not the order of the block.
  handle.pending_silent = {{"m2", "bob", "second", 20}, {"m1", "ann", "first", 10}};

  auto ids = finish(manager().send_prompt_with_requester("s1", "what now?", {}, "actor-7", "req-1"));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<std::string>{"m1", "m2"})) << "in block order";
  backend::Prompt prompt = only_prompt(queued_commands());
  // The full layout is injected block, blank line, silent block closed by its end marker, blank
  // line, then the user's own text. Comparing the whole string also catches a lost or doubled
  // newline between blocks.
  const std::string expected = std::string(kInjectedHeader) + "[system] be brief\nuse metric units\n\n" +
                               std::string(kSilentHeader) + "ann: first\nbob: second\n[End context]\n\n" +
                               "what now?";
  EXPECT_EQ(prompt.text, expected);
  EXPECT_EQ(prompt.requester_actor_id, "actor-7");
  EXPECT_EQ(prompt.reply_to, "req-1");
  EXPECT_EQ(handle.last_prompt, "what now?") << "the prompt as given, without its context";
  // A successful send empties both queues, so the next prompt does not repeat this context. The
  // reference taken at the start is still read here, which requires the runtime's entry to stay in
  // place during the send.
  EXPECT_TRUE(handle.injected_context.empty());
  EXPECT_TRUE(handle.pending_silent.empty());
}

TEST_F(Prompts, InstructionsCarriedByTheWorkspaceFileStayQueued) {
  RuntimeHandle& handle = started("s1");
  // With this flag set the prompt goes out as plain "hello", yet the item is neither sent nor
  // dropped: it is still in the queue after the send.
  handle.instructions_in_file = true;
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "system", "be brief"));
  ASSERT_TRUE(finish(manager().send_prompt("s1", "hello", {})));
  EXPECT_EQ(only_prompt(queued_commands()).text, "hello");
  ASSERT_EQ(handle.injected_context.size(), 1u);
  EXPECT_EQ(handle.injected_context[0].text, "be brief");
}

TEST_F(Prompts, AFailedPromptPutsTheContextBackBeforeWhatArrivedMeanwhile) {
  RuntimeHandle& handle = started("s1");
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "system", "be brief"));
  handle.pending_silent = {{"m2", "bob", "second", 20}, {"m1", "ann", "first", 10}};
  // Pins the status before the send. A successful prompt leaves the runtime ACTIVE, so finding
  // IDLE at the end shows that the failed one left no such mark.
  handle.status = AgentStatus::AGENT_STATUS_IDLE;
  // A full command channel: the prompt waits for room...
  backend::CommandSender commands = *handle.commands;
  // Fills each of the kCommandCapacity slots. try_send does not wait, so these all succeed at once
  // and the prompt that follows finds no room.
  for (std::size_t i = 0; i < backend::kCommandCapacity; ++i)
    ASSERT_TRUE(commands.try_send(backend::Cancel{"filler"}));
  // Uses drive rather than finish because this send cannot complete yet. The check that it is not
  // done proves it is suspended, which is the window in which m3 must arrive.
  auto sent = drive(manager().send_prompt("s1", "hello", {}));
  ASSERT_FALSE(sent->done());
  // ...a message arrives meanwhile, and then the loop ends.
  manager().get_handle("s1")->pending_silent.push_back({"m3", "cy", "third", 5});
  // Closing the loop makes the waiting send fail, and settle then lets the coroutine run to its
  // end. Doing this before m3 is queued would leave nothing to show about messages that arrive
  // meanwhile.
  close_loop();
  settle();
  ASSERT_TRUE(sent->done());
  ASSERT_FALSE(sent->value());
  EXPECT_EQ(sent->value().error().message(), "agent error: ACP command channel closed");
  const RuntimeHandle& after = *manager().get_handle("s1");
  EXPECT_EQ(after.injected_context, (std::vector<InjectedContextItem>{{"system", "be brief"}}));
  std::vector<std::string> order;
  for (const PendingMessage& message : after.pending_silent)
    order.push_back(message.id);
  // The restored messages come back in their queue order, m2 then m1, not in the sorted order used
  // for the prompt text. They go in front of m3, which stays last although its 5 is the lowest
  // value; sorting is left to the next send.
  EXPECT_EQ(order, (std::vector<std::string>{"m2", "m1", "m3"}));
  EXPECT_EQ(after.status, AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_EQ(after.last_prompt, "") << "a prompt that was not sent became the last prompt";
}

TEST_F(Prompts, APromptToAnUnknownRuntimeFailsWithoutATraceLine) {
  testing::LogCapture log;
  // Runs the same failure through both entry points. They must agree on the error text, and
  // neither may write the trace line, since there is no runtime to describe.
  for (auto* raw : {"raw", "composed"}) {
    std::string error;
    if (std::string(raw) == "raw") {
      auto sent = finish(manager().send_prompt_raw("s9", "hello", {}, std::nullopt, std::nullopt));
      ASSERT_FALSE(sent);
      error = sent.error().message();
    } else {
      auto sent = finish(manager().send_prompt("s9", "hello", {}));
      ASSERT_FALSE(sent);
      error = sent.error().message();
    }
    EXPECT_EQ(error, "agent error: agent s9 not found") << raw;
  }
  EXPECT_EQ(log.count("runtime send_prompt"), 0) << log.text();
}

TEST_F(Prompts, APromptBeforeAttachFailsAfterRenewingTheActivity) {
  RuntimeHandle handle("s1", AgentType::AGENT_TYPE_PI, "/w/a", "ws-a");
  // A value of 5 lies far in the past, so any renewal from the clock is greater. This lets the
  // test check for renewal without knowing the current time.
  handle.last_activity_at = 5;
  ASSERT_TRUE(manager().register_runtime(std::move(handle)));
  // The runtime was registered directly and not started, so it is found but has no command
  // channel. The error therefore differs from the one for an unknown id.
  auto sent = finish(manager().send_prompt_raw("s1", "hello", {}, std::nullopt, std::nullopt));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "agent error: no ACP command channel");
  // The activity is renewed before the channel is looked at, so even a prompt that fails here
  // counts as activity.
  EXPECT_GT(manager().get_handle("s1")->last_activity_at, 5);
}

TEST_F(Prompts, ARawPromptLeavesTheQueuedContextAndTracesTheTextMasked) {
  testing::LogCapture log;
  RuntimeHandle& handle = started("s1");
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "system", "be brief"));
  handle.pending_silent = {{"m1", "ann", "first", 10}};
  // The raw variant bypasses the context queues: the text arrives exactly as given, and both
  // queued items are still there afterwards.
  ASSERT_TRUE(finish(
      manager().send_prompt_raw("s1", "token=abc123secret please", {"a", "b"}, std::nullopt, std::nullopt)));
  EXPECT_EQ(only_prompt(queued_commands()).text, "token=abc123secret please");
  EXPECT_EQ(handle.injected_context.size(), 1u);
  EXPECT_EQ(handle.pending_silent.size(), 1u);
  EXPECT_EQ(log.count("info runtime send_prompt agent_id=s1 acp_session_id=pi:/sessions/s1.jsonl "
                      "attachment_count=2"),
            1)
      << log.text();
  // Masking applies to the trace only. The agent got the token unmasked in the command checked
  // above, while the log must not contain it.
  EXPECT_EQ(log.text().find("abc123secret"), std::string::npos) << log.text();
}

TEST_F(Prompts, CancelsByRuntimeAndByAgentSession) {
  testing::LogCapture log;
  started("s1");
  ASSERT_TRUE(finish(manager().cancel_agent("s1")));
  ASSERT_TRUE(finish(manager().cancel_by_acp_session("pi:/sessions/s1.jsonl")));
  auto commands = queued_commands();
  ASSERT_EQ(commands.size(), 2u);
  // Both ways of cancelling end in the same command, addressed by the agent's session id even when
  // the caller gave the runtime id.
  EXPECT_EQ(std::get<backend::Cancel>(commands[0]).acp_session_id, "pi:/sessions/s1.jsonl");
  EXPECT_EQ(std::get<backend::Cancel>(commands[1]).acp_session_id, "pi:/sessions/s1.jsonl");
  EXPECT_EQ(log.count("info runtime cancel agent_id=s1 acp_session_id=pi:/sessions/s1.jsonl"), 1)
      << "only the cancel by runtime id is traced\n"
      << log.text();

  auto unknown = finish(manager().cancel_agent("s9"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent error: agent s9 not found");
  // The two lookups fail with different messages, which tells a caller whether the runtime id or
  // the agent session id was unknown.
  auto unbound = finish(manager().cancel_by_acp_session("pi:/sessions/none.jsonl"));
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().message(), "agent error: no runtime for acp_session_id pi:/sessions/none.jsonl");

  // The runtime is still registered after the loop closes, so the lookup succeeds and the error
  // comes from the send on the closed channel.
  close_loop();
  auto closed = finish(manager().cancel_agent("s1"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "agent error: ACP command channel closed");
}

TEST_F(Prompts, ACancelBeforeAttachHasNoChannel) {
  RuntimeHandle handle("s1", AgentType::AGENT_TYPE_PI, "/w/a", "ws-a");
  // Set by hand so that the lookup by session also finds the runtime. Without it that case would
  // stop at "no runtime for acp_session_id" and not reach the missing channel.
  handle.acp_session_id = "pi:/sessions/s1.jsonl";
  ASSERT_TRUE(manager().register_runtime(std::move(handle)));
  for (bool by_session : {false, true}) {
    auto cancelled = finish(by_session ? manager().cancel_by_acp_session("pi:/sessions/s1.jsonl")
                                       : manager().cancel_agent("s1"));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message(), "agent error: no ACP command channel");
  }
}

// --- turns and events

TEST_F(Prompts, ACheckedOutTurnHasTheEventsToItselfUntilCheckedIn) {
  RuntimeHandle& handle = started("s1");
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl");
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->agent_id, "s1");
  // The turn carries a handle to the runtime's own lock, not a new one, so holding it is visible
  // to others who ask about this runtime.
  EXPECT_TRUE(turn->turn_lock.same_lock(handle.turn_lock));

  auto again = manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "agent error: agent s1 event_rx already checked out (concurrent turn?)");

  // Checkout takes only the receiving end. The sender stays in the runtime's handle, so events
  // keep queueing and wait for whoever holds the turn.
  ASSERT_TRUE(handle.event_tx.try_send(events::AcpEventFrame("pi:/sessions/s1.jsonl", output_event("hi"))));
  EXPECT_TRUE(manager().poll_events().empty()) << "the run loop took a checked-out turn's event";
  auto frame = turn->event_rx.try_receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->event, output_event("hi"));

  // The receiver has to be moved back by the holder. Until that happens a second checkout is
  // refused and polling returns nothing for this runtime.
  manager().checkin_turn("s1", std::move(turn->event_rx));
  EXPECT_TRUE(manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl")) << "not usable again after checkin";

  auto unknown = manager().checkout_turn_for_acp("pi:/sessions/none.jsonl");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent error: no agent for acp_session_id pi:/sessions/none.jsonl");
}

TEST_F(Prompts, ACheckinForAStoppedRuntimeDropsTheReceiver) {
  started("s1");
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl");
  ASSERT_TRUE(turn);
  close_loop();
  auto stopped = finish(manager().stop_runtime("s1"));
  ASSERT_TRUE(stopped);
  // Keeps a copy of the sender, because the sending end is what can tell whether the receiver is
  // gone. The stopped handle is then dropped, leaving the turn's receiver to be checked.
  events::EventSender sender = stopped->event_tx;
  stopped.reset();
  // With no runtime to return to, the receiver is destroyed during the checkin and the channel
  // closes. The checkin must not bring the table entry back either.
  manager().checkin_turn("s1", std::move(turn->event_rx));
  EXPECT_EQ(manager().get_handle("s1"), nullptr);
  EXPECT_TRUE(sender.is_closed()) << "the receiver was kept somewhere";
}

TEST_F(Prompts, TurnInFlightFollowsTheTurnLock) {
  RuntimeHandle& handle = started("s1");
  EXPECT_FALSE(manager().turn_in_flight("s1"));
  {
    // A copy of an AsyncLock refers to the same lock, as the results below show. The inner scope
    // releases it, after which the runtime reads as free again.
    core::sync::AsyncLock runner = handle.turn_lock;
    auto held = runner.try_lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE(manager().turn_in_flight("s1"));
    EXPECT_TRUE(manager().turn_in_flight("s1")) << "asking took the lock";
  }
  EXPECT_FALSE(manager().turn_in_flight("s1"));
  // An unknown runtime answers false rather than an error.
  EXPECT_FALSE(manager().turn_in_flight("s9"));
}

TEST_F(Prompts, AnyActiveTurn) {
  EXPECT_FALSE(manager().has_any_active_turn());
  started("s1");
  EXPECT_FALSE(manager().has_any_active_turn());
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/s1.jsonl");
  EXPECT_TRUE(manager().has_any_active_turn()) << "a checked-out turn of an idle runtime counts";
  // The checkin ends the first reason for being active, so the last check rests on s2 alone: an
  // ACTIVE status counts without any checkout.
  manager().checkin_turn("s1", std::move(turn->event_rx));
  started("s2").status = AgentStatus::AGENT_STATUS_ACTIVE;
  EXPECT_TRUE(manager().has_any_active_turn());
}

kesh::AcpEvent tool_call(const std::string& input) {
  kesh::AcpToolUse use;
  use.tool_id = "t1";
  use.raw_input_json = input;
  kesh::AcpEvent event;
  event.event = kesh::AcpEvent::ToolUse{use};
  return event;
}

TEST_F(Prompts, PollingTakesWhatIsQueuedInTableOrderAndSkipsHttpOwnedRuntimes) {
  RuntimeHandle& a = started("a");
  RuntimeHandle& b = started("b");
  RuntimeHandle& h = started("h");
  manager().mark_http_owned("h");
  a.last_activity_at = b.last_activity_at = h.last_activity_at = 5;
  // Sent to b before a, while the expected list starts with a. Polling goes through the table
  // runtime by runtime and drains each in turn, so arrival order holds only within one runtime.
  ASSERT_TRUE(b.event_tx.try_send(events::AcpEventFrame("pi:b", output_event("b1"))));
  ASSERT_TRUE(a.event_tx.try_send(events::AcpEventFrame("pi:a", output_event("a1"))));
  ASSERT_TRUE(a.event_tx.try_send(events::AcpEventFrame("pi:a", output_event("a2"))));
  ASSERT_TRUE(h.event_tx.try_send(events::AcpEventFrame("pi:h", output_event("h1"))));

  auto polled = manager().poll_events();
  std::vector<std::string> seen;
  // The id in each pair is the runtime's key, "a", and not the "pi:a" that the frame itself
  // carries.
  for (const auto& [id, frame] : polled)
    seen.push_back(id + ":" + std::get<kesh::AcpEvent::Output>(*frame.event.event).value.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:a1", "a:a2", "b:b1"}));
  EXPECT_GT(a.last_activity_at, 5);
  EXPECT_EQ(h.last_activity_at, 5) << "a runtime the run loop does not poll was renewed";
  EXPECT_TRUE(manager().poll_events().empty());

  // Naming a runtime explicitly overrides the skipping: the event sent to h before the first poll
  // was left in its channel and is delivered now, and only now is its activity renewed.
  auto owned = manager().poll_events_for({"h"});
  ASSERT_EQ(owned.size(), 1u);
  EXPECT_EQ(owned[0].first, "h");
  EXPECT_GT(h.last_activity_at, 5);
  EXPECT_TRUE(manager().poll_events_for({"a", "b", "h"}).empty());
}

TEST_F(Prompts, PollingKeepsTheToolDeadlineInStep) {
  RuntimeHandle& handle = started("s1");
  ASSERT_TRUE(handle.event_tx.try_send(events::AcpEventFrame("pi:s1", tool_call(R"({"timeout": 60})"))));
  // The clock is read on both sides of the poll because it may tick in between. A timeout of 60
  // gives a deadline 75 seconds after the poll, 15 more than the tool asked for: polled at 1000,
  // it is 1075.
  const std::int64_t before = unix_now();
  ASSERT_EQ(manager().poll_events().size(), 1u);
  const std::int64_t after = unix_now();
  ASSERT_TRUE(handle.tool_deadline_at);
  EXPECT_GE(*handle.tool_deadline_at, before + 75);
  EXPECT_LE(*handle.tool_deadline_at, after + 75);

  kesh::AcpEvent result;
  // The result is left at its defaults and does not repeat the "t1" of the call, so the deadline
  // is cleared without matching tool ids.
  result.event = kesh::AcpEvent::ToolResult{kesh::AcpToolResult{}};
  ASSERT_TRUE(handle.event_tx.try_send(events::AcpEventFrame("pi:s1", result)));
  manager().poll_events();
  EXPECT_EQ(handle.tool_deadline_at, std::nullopt);
}

TEST_F(Prompts, AvailableCommandsAreReplaced) {
  // No runtime was started here, so the list is stored by id whether or not the table has an
  // entry. The second call replaces the whole list instead of appending to it.
  manager().set_available_commands("s1", {kesh::AcpAvailableCommand{"compact", "", ""}});
  manager().set_available_commands("s1", {kesh::AcpAvailableCommand{"model", "switch", ""}});
  ASSERT_EQ(manager().agent_state().available_commands["s1"].size(), 1u);
  EXPECT_EQ(manager().agent_state().available_commands["s1"][0].name, "model");
}

TEST_F(Prompts, InjectedContextIsKeyedAndNeedsTheRuntime) {
  RuntimeHandle& handle = started("s1");
  // The key is trimmed, so " rules " and "rules" share one slot. Traced through: the first call
  // stores an item, the second replaces its text with "b", and the blank third succeeds but
  // changes nothing, leaving "b".
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", " rules ", " a "));
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "rules", "b"));
  ASSERT_TRUE(manager().inject_context_for_runtime("s1", "rules", "   "));
  EXPECT_EQ(handle.injected_context, (std::vector<InjectedContextItem>{{"rules", "b"}}));
  auto missing = manager().inject_context_for_runtime("s9", "rules", "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "agent error: agent s9 not found");
}

}  // namespace
}  // namespace keshd::runtime::testing_ops
