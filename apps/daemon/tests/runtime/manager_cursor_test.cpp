// Message cursors and the release of abandoned turns.

#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "ops_fixture.hpp"

namespace keshd::runtime::testing_ops {
namespace {

using Cursors = RuntimeOps;

// Two seedings run on one handle. With no answer from the cloud the earlier m-1 stays; with a
// stored m-5 the handle takes it over, even though it already had a cursor. Each seeding asks
// once, so the two together leave exactly two fetches.
TEST_F(Cursors, SeedingAsksTheCloudOnceAndKeepsAnEarlierCursorWithoutAStoredOne) {
  testing::LogCapture log;
  RuntimeHandle& handle = started("s1");
  // Cleared after the start, so the exact comparison of calls below counts nothing but the
  // seedings.
  cloud_->clear_calls();
  handle.last_processed_message_id = "m-1";

  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  finish(manager().seed_cursor_from_prior_runtime("s1", "sess-1"));
  EXPECT_EQ(handle.last_processed_message_id, "m-1");

  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::string("m-5"));
  finish(manager().seed_cursor_from_prior_runtime("s1", "sess-1"));
  EXPECT_EQ(handle.last_processed_message_id, "m-5");
  EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"fetch_session_cursor:sess-1;agent-actor",
                                                       "fetch_session_cursor:sess-1;agent-actor"}));
  EXPECT_EQ(log.count("info seeded last_processed_message_id from the participant row agent_id=s1 "
                      "session_id=sess-1 cursor=m-5"),
            1)
      << log.text();
}

// Seeding has two preconditions, a session id and a cloud backend. Lacking either, it ends quietly
// and leaves the handle's cursor unset.
TEST_F(Cursors, SeedingWithoutASessionOrACloudMakesNoCall) {
  RuntimeHandle& handle = started("s1");
  cloud_->clear_calls();
  finish(manager().seed_cursor_from_prior_runtime("s1", std::nullopt));
  EXPECT_TRUE(cloud_->calls().empty());

  quorval::testing::TempHome home;
  // The null third argument is the absent cloud. This manager has its own home directory and agent
  // backend, apart from the fixture's.
  RuntimeManager without_cloud(Layout(home.keshd_home()), default_launch_configs(), nullptr,
                               std::make_unique<testing::FakeAgentBackend>());
  finish(without_cloud.seed_cursor_from_prior_runtime("s1", "sess-1"));
  EXPECT_TRUE(cloud_->calls().empty());
  EXPECT_EQ(handle.last_processed_message_id, std::nullopt);
}

// The error does not reach the caller: seeding still finishes, m-1 stays in place, and one warning
// carries the runtime and session ids.
TEST_F(Cursors, ACloudErrorIsLoggedAndLeavesTheCursor) {
  testing::LogCapture log;
  RuntimeHandle& handle = started("s1");
  handle.last_processed_message_id = "m-1";
  cloud_->fail("fetch_session_cursor", keshd::backend::BackendError::auth("token expired"));
  finish(manager().seed_cursor_from_prior_runtime("s1", "sess-1"));
  EXPECT_EQ(handle.last_processed_message_id, "m-1");
  EXPECT_EQ(log.count("warning fetch_session_cursor failed: "), 1) << log.text();
  EXPECT_EQ(log.count("agent_id=s1 session_id=sess-1"), 1) << log.text();
}

// No runtime s9 was started, so the fetched m-5 has no handle to go to. Seeding must not create
// one for it.
TEST_F(Cursors, ACursorForARuntimeGoneMeanwhileIsDropped) {
  cloud_->answer<std::optional<std::string>>("fetch_session_cursor", std::string("m-5"));
  finish(manager().seed_cursor_from_prior_runtime("s9", "sess-1"));
  EXPECT_EQ(manager().get_handle("s9"), nullptr);
}

// An absent cursor passed to set, or an empty one passed to advance, is ignored. Other values are
// stored without comparing ids, so m-2 replaces m-5. Both calls ignore an unknown runtime and
// create no handle for it.
TEST_F(Cursors, SettingAndAdvancing) {
  RuntimeHandle& handle = started("s1");
  manager().set_session_cursor("s1", "m-5");
  EXPECT_EQ(handle.last_processed_message_id, "m-5");
  manager().set_session_cursor("s1", std::nullopt);
  EXPECT_EQ(handle.last_processed_message_id, "m-5") << "an absent cursor replaced the stored one";
  manager().advance_message_cursor("s1", "");
  EXPECT_EQ(handle.last_processed_message_id, "m-5");
  manager().advance_message_cursor("s1", "m-2");
  EXPECT_EQ(handle.last_processed_message_id, "m-2") << "the last call wins, older or not";
  manager().set_session_cursor("s9", "m-1");
  manager().advance_message_cursor("s9", "m-1");
  EXPECT_EQ(manager().get_handle("s9"), nullptr);
}

// --- abandoned turns

TEST_F(Cursors, ReleasingAnIdleRuntimesTurnOnlyCancels) {
  started("s1");
  // Set up before the release, so that the commands it sends are taken and kept in handled_ for
  // the checks.
  acknowledge_commands();
  finish(manager().release_after_abandoned_turn("s1"));
  ASSERT_NE(manager().get_handle("s1"), nullptr);
  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_EQ(std::get<backend::Cancel>(handled_[0]).acp_session_id, "pi:/sessions/s1.jsonl");
}

// A runtime counts as occupied in two ways: its status is active, or its turn is checked out.
// Either one alone makes the release stop it after the cancel.
TEST_F(Cursors, ReleasingATurnThatStillOccupiesTheRuntimeStopsIt) {
  testing::LogCapture log;
  started("active").status = AgentStatus::AGENT_STATUS_ACTIVE;
  started("checked-out");
  // This runtime's status is left alone; the checkout is its one sign of being occupied.
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/checked-out.jsonl");
  ASSERT_TRUE(turn);
  acknowledge_commands();
  // Each pass sends a cancel and then a detach, so the two runtimes together account for the four
  // commands counted below.
  for (const std::string id : {"active", "checked-out"}) {
    finish(manager().release_after_abandoned_turn(id));
    EXPECT_EQ(manager().get_handle(id), nullptr) << id;
    EXPECT_EQ(log.count("warning abandoned turn still occupying workspace; stopping runtime agent_id=" + id),
              1)
        << log.text();
  }
  // The cancel reaches the loop before the detach.
  ASSERT_EQ(handled_.size(), 4u);
  EXPECT_TRUE(std::holds_alternative<backend::Cancel>(handled_[0]));
  EXPECT_TRUE(std::holds_alternative<backend::Detach>(handled_[1]));
}

// The cancel is a best effort. When it fails, the release logs a warning and still checks whether
// the runtime is occupied; s1 is active, so it is stopped.
TEST_F(Cursors, AFailedCancelIsLoggedAndTheDecisionStillTaken) {
  testing::LogCapture log;
  started("s1").status = AgentStatus::AGENT_STATUS_ACTIVE;
  close_loop();
  finish(manager().release_after_abandoned_turn("s1"));
  EXPECT_EQ(manager().get_handle("s1"), nullptr);
  EXPECT_EQ(log.count("warning cancel after abandoned turn failed agent_id=s1 "
                      "error=\"agent error: ACP command channel closed\""),
            1)
      << log.text();

  // For an unknown runtime the cancel fails with a not-found error, which is logged in the same
  // form and not raised.
  finish(manager().release_after_abandoned_turn("s9"));
  EXPECT_EQ(
      log.count("warning cancel after abandoned turn failed agent_id=s9 error=\"agent error: agent s9 not "
                "found\""),
      1)
      << log.text();
}

}  // namespace
}  // namespace keshd::runtime::testing_ops
