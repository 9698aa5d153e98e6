/*
 * Checks how an event from a checked-out cron turn becomes an envelope that is numbered, tied to
 * the open turn, written to the history and handed to a publish callback. The fixture runs the
 * function to its end for each event and collects what the callback receives. Models, turns and
 * sequence counters live in the runtime manager, which the tests set up directly before
 * publishing.
 */
#include "daemon/server/cron/turn_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cron_fixture.hpp"
#include "fakes/run_awaitable.hpp"
#include "runtime/handle.hpp"

namespace keshd::daemon::server::cron {
namespace {

namespace asio = boost::asio;

class CronTurnEvents : public CronRuntimes {
 protected:
  // The history lies under the temporary home of the base fixture, which is already constructed
  // when this initializer runs.
  CronTurnEvents() : history_(home_.keshd_home() / "history") {}

  kesh::Envelope publish(runtime::events::CheckedOutTurnEvent event) {
    const TurnEventServices services{
        .runtimes = runtimes_,
        .history = history_,
        .publish_envelope_to_sessions = [this](kesh::Envelope envelope) -> asio::awaitable<void> {
          published_.push_back(std::move(envelope));
          co_return;
        },
    };
    // Comparing against the count before the call lets one test publish several events and still
    // check that each yields exactly one envelope.
    const std::size_t before = published_.size();
    testing::run_awaitable(publish_cron_turn_event(std::move(event), services));
    EXPECT_EQ(published_.size(), before + 1);
    return published_.back();
  }

  // The default model stands for what the agent wrote into the event itself, so a test can tell
  // whether publishing replaced it.
  static runtime::events::CheckedOutTurnEvent event_of(std::string agent_id, kesh::AcpEvent::Event choice,
                                                       std::string model = "agent-said") {
    kesh::AcpEvent event;
    event.event = std::move(choice);
    event.model = std::move(model);
    return {.agent_id = std::move(agent_id), .event = std::move(event), .acp_session_id = std::nullopt};
  }

  // std::get throws if the payload holds something other than an ACP event, which fails the test
  // at once.
  static const kesh::AcpEvent& acp(const kesh::Envelope& envelope) {
    return std::get<kesh::Envelope::AcpEvent>(*envelope.payload).value;
  }

  history::store::EventHistory history_;
  std::vector<kesh::Envelope> published_;
};

// The current model is looked up by agent id. Tool use, errors and status changes keep their own
// model even though one is recorded for s1.
TEST_F(CronTurnEvents, OnlyThinkingAndOutputTakeTheAgentsCurrentModel) {
  add("s1");
  manager().agent_state().models["s1"] = "anthropic/opus";
  struct Case {
    kesh::AcpEvent::Event choice;
    std::string model;
  };
  const std::vector<Case> cases = {
      {kesh::AcpEvent::Thinking{}, "anthropic/opus"}, {kesh::AcpEvent::Output{}, "anthropic/opus"},
      {kesh::AcpEvent::ToolUse{}, "agent-said"},      {kesh::AcpEvent::Error{}, "agent-said"},
      {kesh::AcpEvent::StatusChange{}, "agent-said"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(acp(publish(event_of("s1", c.choice))).model, c.model);

  // Without a recorded model the event keeps its own.
  add("s2");
  EXPECT_EQ(acp(publish(event_of("s2", kesh::AcpEvent::Output{}))).model, "agent-said");
}

TEST_F(CronTurnEvents, EveryEventAdvancesTheAgentsSequenceByOneAndCarriesTheOpenTurn) {
  add("s1");
  const kesh::Envelope first = publish(event_of("s1", kesh::AcpEvent::Output{}));
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.turn_id, "");

  // Opening the turn directly publishes nothing, so the next event gets sequence 2 and differs
  // from the first in having a turn id.
  manager().aggregator("s1")->ensure_turn_started();
  const std::string turn_id = *manager().aggregator("s1")->turn_id();
  const kesh::Envelope second = publish(event_of("s1", kesh::AcpEvent::ToolUse{}));
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_EQ(second.turn_id, turn_id);
  // The counter is kept in the runtime handle, and an envelope carries its value after the
  // increment: 0 becomes 1, then 2.
  EXPECT_EQ(manager().get_handle("s1")->event_sequence, 2u);

  // An agent without a runtime: sequence 0, no turn.
  const kesh::Envelope orphan = publish(event_of("gone", kesh::AcpEvent::Output{}));
  EXPECT_EQ(orphan.sequence, 0u);
  EXPECT_EQ(orphan.turn_id, "");
}

TEST_F(CronTurnEvents, TheEnvelopeIsKeptInTheAgentsHistoryAndPublishedAsBuilt) {
  add("s1");
  runtime::events::CheckedOutTurnEvent event = event_of("s1", kesh::AcpEvent::Output{});
  event.acp_session_id = "pi:/sessions/child.jsonl";
  // The two clock readings bracket the call, so the timestamp can be checked without a fake clock.
  const std::int64_t before = runtime::unix_now();
  // Passed as a copy, because the original event is compared with the envelope's payload below.
  const kesh::Envelope envelope = publish(event);
  const std::int64_t after = runtime::unix_now();

  EXPECT_EQ(envelope.runtime_id, "s1");
  EXPECT_EQ(envelope.acp_session_id, "pi:/sessions/child.jsonl");
  EXPECT_GE(envelope.timestamp, before);
  EXPECT_LE(envelope.timestamp, after);
  EXPECT_EQ(acp(envelope), event.event);
  const history::store::HistoryPage page = history_.read_page("s1", 0, 10);
  ASSERT_EQ(page.envelopes.size(), 1u);
  // The whole envelope is compared, so the history must hold the same sequence, turn and timestamp
  // as the published one.
  EXPECT_EQ(page.envelopes[0], envelope);

  // The frame of the agent's own session carries none.
  EXPECT_EQ(publish(event_of("s1", kesh::AcpEvent::Output{})).acp_session_id, "");
}

}  // namespace
}  // namespace keshd::daemon::server::cron
