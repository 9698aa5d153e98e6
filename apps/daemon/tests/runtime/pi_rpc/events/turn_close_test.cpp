/*
 * Checks how a session's turn opens, holds its state and closes. The fixture attaches one route
 * that is already in a turn, and the tests feed it lifecycle records or call close_turn directly.
 * A provider error is held in the route's translation state until the close, which then sends at
 * most one error followed by the idle event. The route's fields are part of what is tested:
 * in_turn decides whether a close does anything, and abort_requested decides which error is
 * reported.
 */
#include "runtime/pi_rpc/events/turn_close.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pi_rpc/acp_print.hpp"
#include "pi_rpc/events/harness.hpp"
#include "runtime/pi_rpc/translate/builders.hpp"

namespace keshd::runtime::pi_rpc::events {
namespace {

using testing::Backend;
using testing::json;
using testing::test_key;

constexpr const char* kA = "pi:/sessions/a.jsonl";

// Reduces frames to their events so that content and order compare in one step; session id and
// reply-to need checks of their own.
std::vector<kesh::AcpEvent> events_of(const std::vector<testing::AcpEventFrame>& frames) {
  std::vector<kesh::AcpEvent> events;
  for (const auto& frame : frames)
    events.push_back(frame.event);
  return events;
}

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the route in the state of a prompt being answered, so tests can close a turn without
    // first sending agent_start.
    frames_ = backend_.attach(kA, test_key(), [](Route& route) {
      route.reply_to = "kesh-5";
      route.requester_actor_id = "actor-1";
      route.in_turn = true;
    });
  }
  void dispatch(const char* record) { backend_.dispatch(json(record)); }
  std::vector<testing::AcpEventFrame> frames() { return backend_.frames(frames_); }
  // Gives the live route, not a copy: tests change it in place between dispatches, while nothing
  // on the io_context is running.
  Route& route() { return backend_.route(kA); }

  // Declared before frames_, so the receiver is already gone when the backend's destructor clears
  // the routes.
  Backend backend_;
  testing::EventReceiver frames_;
};

TEST_F(TurnTest, SettledTurnEndsWithItsHeldErrorThenIdleCarryingTheReplyTo) {
  dispatch(R"({"type":"agent_start","sessionId":"pi:/sessions/a.jsonl"})");
  dispatch(R"({"type":"message_end","sessionId":"pi:/sessions/a.jsonl",
      "message":{"role":"assistant","stopReason":"error","errorMessage":"overloaded"}})");
  EXPECT_TRUE(frames().empty()) << "a provider error waits for the close";
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/sessions/a.jsonl"})");

  const auto closed = frames();
  EXPECT_EQ(events_of(closed),
            (std::vector<kesh::AcpEvent>{translate::error_event(translate::kModelProviderError, "overloaded"),
                                         translate::turn_idle_event()}));
  // Both frames carry kesh-5 although the route's reply-to is empty by now, so the close has to
  // use the value before resetting it.
  for (const auto& frame : closed) {
    EXPECT_EQ(frame.reply_to, "kesh-5");
    EXPECT_EQ(frame.acp_session_id, kA);
  }
  EXPECT_FALSE(route().in_turn);
  EXPECT_EQ(route().reply_to, std::nullopt);
  EXPECT_EQ(route().requester_actor_id, std::nullopt);

  // Later events of the session go out without a reply-to until the next prompt.
  dispatch(R"({"type":"extension_error","sessionId":"pi:/sessions/a.jsonl","error":"late"})");
  const auto later = frames();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].reply_to, std::nullopt);
}

TEST_F(TurnTest, SettledWithoutAnOpenTurnQueuesNothing) {
  route().in_turn = false;
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/sessions/a.jsonl"})");
  EXPECT_TRUE(frames().empty());
  EXPECT_EQ(route().reply_to, "kesh-5") << "an idle session's route is left alone";
  // A session without a route is accepted too: an exception from the dispatch would be rethrown
  // here and fail the test.
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/gone"})");
}

// The held "socket hang up" error is discarded: with abort_requested set, the close reports
// "Aborted" in its place, not both.
TEST_F(TurnTest, ACancelledTurnReportsOnlyTheCancel) {
  dispatch(R"({"type":"message_end","sessionId":"pi:/sessions/a.jsonl",
      "message":{"role":"assistant","stopReason":"error","errorMessage":"socket hang up"}})");
  route().abort_requested = true;
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/sessions/a.jsonl"})");
  EXPECT_EQ(events_of(frames()), (std::vector<kesh::AcpEvent>{translate::aborted_turn_error("Aborted"),
                                                              translate::turn_idle_event()}));
  // The flag and the held error are both cleared by the close; left behind, they would colour the
  // end of a later turn.
  EXPECT_FALSE(route().abort_requested);
  EXPECT_FALSE(route().translation.turn_error);
}

// close_turn is called without any host record. The first call clears in_turn, so the second finds
// no open turn and the list holds one error and one idle event, not two of each.
TEST_F(TurnTest, TheCommandLoopClosesAKilledHostsTurnTheSameWay) {
  route().abort_requested = true;
  close_turn(*backend_.shared, kA);
  close_turn(*backend_.shared, kA);
  EXPECT_EQ(events_of(frames()), (std::vector<kesh::AcpEvent>{translate::aborted_turn_error("Aborted"),
                                                              translate::turn_idle_event()}));
}

// agent_end with willRetry true clears the held "529", so the settled record that follows sends
// the idle event alone.
TEST_F(TurnTest, ARetriedAttemptDropsItsError) {
  dispatch(R"({"type":"message_end","sessionId":"pi:/sessions/a.jsonl",
      "message":{"role":"assistant","stopReason":"error","errorMessage":"529"}})");
  dispatch(R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","willRetry":true})");
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/sessions/a.jsonl"})");
  EXPECT_EQ(events_of(frames()), std::vector<kesh::AcpEvent>{translate::turn_idle_event()});

  // willRetry that is not the boolean true keeps the error.
  route().in_turn = true;
  // The close above ended the turn, so in_turn had to be set again by hand; otherwise the next
  // agent_settled would queue nothing.
  dispatch(R"({"type":"message_end","sessionId":"pi:/sessions/a.jsonl",
      "message":{"role":"assistant","stopReason":"error","errorMessage":"529"}})");
  dispatch(R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","willRetry":"true"})");
  dispatch(R"({"type":"agent_settled","sessionId":"pi:/sessions/a.jsonl"})");
  EXPECT_EQ(events_of(frames()),
            (std::vector<kesh::AcpEvent>{translate::error_event(translate::kModelProviderError, "529"),
                                         translate::turn_idle_event()}));
}

TEST_F(TurnTest, AgentStartOpensTheTurnAndResetsItsState) {
  route().in_turn = false;
  route().abort_requested = true;
  // Leftovers of an earlier turn. The block entry, the held error and the abort flag must go,
  // while the tool entry "c1" has to survive the start of a turn.
  route().translation.tools.emplace("c1", "bash");
  route().translation.blocks[{BlockKind::Text, 0}] = 10;
  route().translation.stash_turn_error("old");
  dispatch(R"({"type":"agent_start","sessionId":"pi:/sessions/a.jsonl"})");
  EXPECT_TRUE(route().in_turn);
  EXPECT_FALSE(route().abort_requested);
  EXPECT_TRUE(route().translation.blocks.empty());
  EXPECT_FALSE(route().translation.turn_error);
  EXPECT_EQ(route().translation.tools.size(), 1u);
  EXPECT_TRUE(frames().empty()) << "lifecycle events are never forwarded";
}

// The rows run in order on one route and depend on each other: the first stores "e7", the next two
// must leave it there, and the last replaces it with an empty string, which differs from having no
// leaf id.
TEST_F(TurnTest, LeafIdTable) {
  struct Case {
    const char* name;
    const char* record;
    std::optional<std::string> leaf;
  };
  const Case cases[] = {
      {"a leaf", R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","leafId":"e7"})", "e7"},
      {"absent keeps it", R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl"})", "e7"},
      {"not a string keeps it", R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","leafId":8})",
       "e7"},
      {"an empty one is stored", R"({"type":"agent_end","sessionId":"pi:/sessions/a.jsonl","leafId":""})",
       ""},
  };
  for (const Case& c : cases) {
    dispatch(c.record);
    EXPECT_EQ(route().completed_leaf_id, c.leaf) << c.name;
  }
  // in_turn was set by the fixture and is still true after four agent_end records; closing is left
  // to agent_settled or close_turn.
  EXPECT_TRUE(route().in_turn) << "agent_end does not end the turn";
  EXPECT_TRUE(frames().empty());
}

}  // namespace
}  // namespace keshd::runtime::pi_rpc::events
