/*
 * Follows agent events through session messaging: each is numbered, given the current model where
 * that applies, and published on the session's live topic, and most are also kept in the history.
 * On the way, some kinds change shared state, such as the runtime's status, pending permissions
 * and questions, or the reply an agent is answering. The tests feed frames one at a time and then
 * look at the publisher, the runtime handle, the permission manager and the history, so a change
 * in one place can be checked against the others.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging_fixture.hpp"

namespace keshd::daemon::server::messaging::testing {
namespace {

constexpr std::string_view kLiveS1 = "kesh/t1/session/s1/live";

// The default session pi:s1 is the own backend session of runtime s1 in these tests; a frame with
// another id is treated as foreign.
runtime::events::AcpEventFrame frame_of(kesh::AcpEvent::Event choice, std::string acp = "pi:s1",
                                        std::optional<std::string> reply_to = std::nullopt) {
  kesh::AcpEvent event;
  event.event = std::move(choice);
  event.model = "agent-said";
  return runtime::events::AcpEventFrame(std::move(acp), std::move(event)).with_reply_to(std::move(reply_to));
}

kesh::AcpEvent::Event status(kesh::AgentStatus from, kesh::AgentStatus to) {
  return kesh::AcpEvent::StatusChange{kesh::AcpStatusChange{.old_status = from, .new_status = to}};
}

// The payload is copied as bytes and need not be JSON: the title events below pass plain text.
kesh::AcpEvent::Event raw(std::string method, std::string payload) {
  return kesh::AcpEvent::Raw{
      kesh::AcpRawJson{.method = std::move(method), .json_payload = {payload.begin(), payload.end()}}};
}

class Forwarding : public Messaging {
 protected:
  // Other kinds of live event can share the topic, so the type is checked before the envelope is
  // decoded.
  std::vector<kesh::Envelope> live_envelopes() const {
    std::vector<kesh::Envelope> out;
    for (const auto& live : live_on(std::string(kLiveS1)))
      if (live.event_type == "acp.event") out.push_back(envelope_in(live));
    return out;
  }
  // Counts publications on the actor's state topic, which shows whether an event caused a new
  // state and how often.
  std::size_t state_publishes() const {
    std::size_t count = 0;
    for (const Publication& p : publisher_->published)
      if (p.topic == "kesh/t1/a1/state") ++count;
    return count;
  }
};

TEST_F(Forwarding, EachEventIsNumberedStoredInTheHistoryAndPublishedWithTheAgentsModel) {
  add("s1");
  manager().agent_state().models["s1"] = "anthropic/opus";
  run(messaging_.forward_agent_event("s1", frame_of(kesh::AcpEvent::Output{})));
  run(messaging_.forward_agent_event("s1", frame_of(kesh::AcpEvent::ToolUse{})));

  const std::vector<kesh::Envelope> live = live_envelopes();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].sequence, 1u);
  EXPECT_EQ(live[1].sequence, 2u);
  EXPECT_EQ(live[0].actor_id, "a1");
  // An event from the runtime's own backend session leaves this field empty.
  EXPECT_EQ(live[0].acp_session_id, "");
  const auto& first = std::get<kesh::Envelope::AcpEvent>(*live[0].payload).value;
  const auto& second = std::get<kesh::Envelope::AcpEvent>(*live[1].payload).value;
  // The recorded model replaces the agent's own for output, while the tool event keeps what the
  // agent said.
  EXPECT_EQ(first.model, "anthropic/opus");
  EXPECT_EQ(second.model, "agent-said");

  const history::store::HistoryPage page = history_.read_page("s1", 0, 10);
  ASSERT_EQ(page.envelopes.size(), 2u);
  EXPECT_EQ(page.envelopes[1].sequence, 2u);
}

// A frame from another backend session still reaches the live topic, now with its session id, but
// its output opens no turn in the aggregator of s1.
TEST_F(Forwarding, AForeignEventNamesItsBackendSessionAndSkipsTheTurn) {
  add("s1");
  run(messaging_.forward_agent_event("s1", frame_of(kesh::AcpEvent::Output{}, "pi:other")));
  const std::vector<kesh::Envelope> live = live_envelopes();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].acp_session_id, "pi:other");
  EXPECT_FALSE(manager().aggregator("s1")->has_open_turn());
}

TEST_F(Forwarding, APermissionRequestBecomesPendingInTheRuntimesSession) {
  add("s1");
  run(messaging_.forward_agent_event(
      "s1", frame_of(kesh::AcpEvent::PermissionRequest{permission_request("p1", "bash")})));
  ASSERT_EQ(permissions_.pending_requests_for_session("s1").size(), 1u);
  EXPECT_EQ(permissions_.session_of_request("p1"), "s1");
  EXPECT_EQ(state_publishes(), 0u);  // the sweep publishes the change
}

// The id q1 links the reply to the question. Each of the two events changes what is pending and
// publishes the state once, and both are still forwarded to the session.
TEST_F(Forwarding, QuestionsAreRegisteredAndSettledAndEachChangePublishesTheState) {
  add("s1");
  run(messaging_.forward_agent_event("s1", frame_of(raw("question_asked", R"({"id":"q1"})"))));
  EXPECT_TRUE(permissions_.session_has_pending_question("s1"));
  EXPECT_EQ(state_publishes(), 1u);
  run(messaging_.forward_agent_event("s1", frame_of(raw("question_replied", R"({"id":"q1"})"))));
  EXPECT_FALSE(permissions_.session_has_pending_question("s1"));
  EXPECT_EQ(state_publishes(), 2u);
  EXPECT_EQ(live_envelopes().size(), 2u);
}

// The frame that starts the turn brings m1 and the one that ends it brings no reply id, so the
// handle must hold m1 in between and be empty afterwards. The state is published once for each
// status change.
TEST_F(Forwarding, TheEndOfATurnClearsItsReplyToAndThenGoesIdle) {
  runtime::RuntimeHandle& handle = add("s1");
  handle.status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
  run(messaging_.forward_agent_event(
      "s1", frame_of(status(kesh::AgentStatus::AGENT_STATUS_IDLE, kesh::AgentStatus::AGENT_STATUS_ACTIVE),
                     "pi:s1", "m1")));
  EXPECT_EQ(manager().get_handle("s1")->reply_to_id, "m1");
  EXPECT_EQ(manager().get_handle("s1")->status, kesh::AgentStatus::AGENT_STATUS_ACTIVE);

  run(messaging_.forward_agent_event(
      "s1", frame_of(status(kesh::AgentStatus::AGENT_STATUS_ACTIVE, kesh::AgentStatus::AGENT_STATUS_IDLE))));
  EXPECT_EQ(manager().get_handle("s1")->reply_to_id, std::nullopt);
  EXPECT_EQ(manager().get_handle("s1")->status, kesh::AgentStatus::AGENT_STATUS_IDLE);
  EXPECT_EQ(state_publishes(), 2u);
}

// The error event alone is enough to set the status; no status change event accompanies it.
TEST_F(Forwarding, AnErrorMarksTheRuntime) {
  add("s1");
  run(messaging_.forward_agent_event("s1", frame_of(kesh::AcpEvent::Error{})));
  EXPECT_EQ(manager().get_handle("s1")->status, kesh::AgentStatus::AGENT_STATUS_ERROR);
  EXPECT_EQ(state_publishes(), 1u);
}

TEST_F(Forwarding, TitlesAndBareToolTitleUpdatesAreNotForwarded) {
  add("s1");
  run(messaging_.forward_agent_event("s1", frame_of(raw("session_title", "A title"))));
  run(messaging_.forward_agent_event("s1", frame_of(raw("tool_title_update", "no separator"))));
  EXPECT_TRUE(live_envelopes().empty());
  run(messaging_.forward_agent_event("s1", frame_of(raw("tool_title_update", "t1|Reading"))));
  ASSERT_EQ(live_envelopes().size(), 1u);
  // Sequence 1 shows that the two events held back used up no number, so clients see no gap. The
  // forwarded update differs from the second one by the separator in its payload.
  EXPECT_EQ(live_envelopes()[0].sequence, 1u);
}

// The list goes out live and causes a state publication, yet the history stays empty, so reading
// the history back does not return it.
TEST_F(Forwarding, AvailableCommandsAreKeptButNotWrittenToTheHistory) {
  add("s1");
  kesh::AcpAvailableCommands commands;
  commands.commands.push_back(kesh::AcpAvailableCommand{.name = "review"});
  run(messaging_.forward_agent_event("s1", frame_of(kesh::AcpEvent::AvailableCommands{commands})));
  EXPECT_EQ(live_envelopes().size(), 1u);
  EXPECT_EQ(state_publishes(), 1u);
  EXPECT_TRUE(history_.read_page("s1", 0, 10).envelopes.empty());
}

TEST_F(Forwarding, AgentRepliesGoToTheReplyStoreForEachTargetSession) {
  // Declared before the messaging object whose callback refers to it, so it outlives that
  // callback.
  std::vector<AgentReply> stored;
  MessagingDeps with_store = deps();
  with_store.store_agent_reply = [&stored](AgentReply reply) -> boost::asio::awaitable<void> {
    stored.push_back(std::move(reply));
    co_return;
  };
  // A second instance is needed because the callback is part of the dependencies. It works on the
  // same runtimes as the fixture, so add() and manager() still apply.
  SessionMessaging messaging(std::move(with_store));
  add("s1").status = kesh::AgentStatus::AGENT_STATUS_ACTIVE;
  manager().agent_state().models["s1"] = "anthropic/opus";
  run(messaging.forward_agent_event(
      "s1", frame_of(status(kesh::AgentStatus::AGENT_STATUS_IDLE, kesh::AgentStatus::AGENT_STATUS_ACTIVE),
                     "pi:s1", "m1")));
  run(messaging.forward_agent_event("s1", frame_of(kesh::AcpEvent::Output{kesh::AcpOutput{.text = "done"}})));
  // Ending the turn is what hands over the reply: the text collected from the output is stored as
  // one message.
  run(messaging.forward_agent_event(
      "s1", frame_of(status(kesh::AgentStatus::AGENT_STATUS_ACTIVE, kesh::AgentStatus::AGENT_STATUS_IDLE))));

  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].session_id, "s1");
  EXPECT_EQ(stored[0].message.content, "done");
  EXPECT_EQ(stored[0].model, "anthropic/opus");
  // The reply still names m1 although the end of the turn clears it from the handle, so the id has
  // to be read before it is cleared.
  EXPECT_EQ(stored[0].reply_to_id, "m1");
  // Start, output and end take the numbers 1, 2 and 3, so the stored reply carries the number of
  // the event that closed the turn.
  EXPECT_EQ(stored[0].sequence, 3u);
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing
