/*
 * Checks how pending skill changes of one workspace are applied. A test records changes with the
 * refresh coordinator, calls the supervisor, and then compares the result with the stopped
 * runtimes, the prepared skills folder and what is still pending. Two tests drive the call step by
 * step on their own io_context to pin down when it holds the workspace's apply lock and the
 * manager's lock.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/spawned.hpp"
#include "runtime/supervisor/supervisor.hpp"
#include "supervisor/supervisor_fixture.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using kesh::AgentStatus;
using test_support::SupervisorFixture;
using testing::run_awaitable;
using Kind = refresh::RefreshChangeKind;
using Source = refresh::RefreshSource;

class SkillsRefresh : public SupervisorFixture {
 protected:
  std::expected<SkillsRefreshResult, WorkspaceControlError> apply() {
    return run_awaitable(supervisor_->apply_pending_skills_refresh("ws-a", workspace_));
  }
  // Wraps the outcome in the result type, so that a comparison covers the chosen alternative as
  // well as its value.
  static SkillsRefreshResult applied(ApplyOutcome outcome) { return SkillsApplied{outcome}; }
};

TEST_F(SkillsRefresh, NothingPendingIsAppliedLiveWithoutTouchingAnything) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_IDLE);
  // The workspace does have a pending change, but not of the Skills kind, so this call must leave
  // it alone.
  record("ws-a", workspace_, Kind::Mcp, Source::Daemon);

  auto result = apply();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, applied(ApplyOutcome::AppliedLive));
  EXPECT_FALSE(prepared());
  EXPECT_TRUE(stops_->empty());
  ASSERT_TRUE(pending_for("ws-a"));
  EXPECT_EQ(pending_for("ws-a")->change_kinds, std::set<Kind>{Kind::Mcp});
}

TEST_F(SkillsRefresh, ASkillsOnlyStateIsAppliedAndTheWorkspaceReadsClean) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_IDLE);
  record("ws-a", workspace_, Kind::Skills, Source::TeamSkills);

  auto result = apply();
  ASSERT_TRUE(result);
  // A restart is reported because the idle runtime s1 was stopped. With no runtime to stop, the
  // outcome is ReloadRequired, as in the next test.
  EXPECT_EQ(*result, applied(ApplyOutcome::RestartRequired));
  EXPECT_TRUE(prepared());
  EXPECT_EQ(*stops_, std::vector<std::string>{"s1"});
  EXPECT_TRUE(pending().empty());
}

TEST_F(SkillsRefresh, OnlyTheSkillsKindLeavesAMixedState) {
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);
  record("ws-a", workspace_, Kind::ProviderAuth, Source::Daemon);
  // The recommendation belongs to the whole set of kinds: None while Skills is among them, and
  // ApplyChanges once ProviderAuth is left alone.
  ASSERT_EQ(pending_for("ws-a")->recommended_action, refresh::RecommendedAction::None);

  auto result = apply();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, applied(ApplyOutcome::ReloadRequired));
  auto left = pending_for("ws-a");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->change_kinds, std::set<Kind>{Kind::ProviderAuth});
  EXPECT_EQ(left->recommended_action, refresh::RecommendedAction::ApplyChanges);
}

TEST_F(SkillsRefresh, ATurnInFlightKeepsTheChangePendingAndMarksItBlocked) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_ACTIVE);
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);

  auto result = apply();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, SkillsRefreshResult(SkillsPendingActiveTurn{}));
  // The turn is noticed before preparation, so a blocked call writes no skills and stops nothing.
  EXPECT_FALSE(prepared());
  EXPECT_TRUE(stops_->empty());
  auto state = pending_for("ws-a");
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->auto_apply_blocked_by_active_runtime);

  // Once the turn is over the next call applies it and clears the flag.
  {
    // The guard must be gone before the next apply, which needs the manager's lock itself; hence
    // the inner scope.
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    (*locked)->get_handle("s1")->status = AgentStatus::AGENT_STATUS_IDLE;
  }
  result = apply();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, applied(ApplyOutcome::RestartRequired));
  EXPECT_TRUE(pending().empty());
}

TEST_F(SkillsRefresh, APreparationFailureIsReturnedAndTheChangeStaysPending) {
  fs::create_directories(home_.home() / ".agents");
  // prepared() would be true here, because it only asks whether this path exists. The test
  // therefore looks at the error and the pending state instead.
  test_files::write_file(home_.home() / ".agents" / "skills", "a file where the skills folder belongs");
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);

  auto result = apply();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), WorkspaceControlError::Kind::Io);
  EXPECT_TRUE(pending_for("ws-a"));
}

// Lock order: the workspace's apply lock, then the manager's.
TEST_F(SkillsRefresh, WaitsForTheApplyLockBeforeItTakesTheManager) {
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);
  boost::asio::io_context io;
  auto held = supervisor_->refresh_apply_lock("ws-a").try_lock();
  ASSERT_TRUE(held);

  auto call = testing::spawn(io, supervisor_->apply_pending_skills_refresh("ws-a", workspace_));
  // poll runs what is ready and returns without blocking, so the call is now as far as it can get
  // while the lock is held.
  io.poll();
  EXPECT_FALSE(call->done());
  // If the call took the manager first, it would hold it here while waiting for the apply lock.
  EXPECT_FALSE(manager_->is_locked());
  EXPECT_FALSE(prepared());

  // Dropping the guard lets the waiting call go on, and run then drives it to its end.
  held.reset();
  io.run();
  ASSERT_TRUE(call->done());
  EXPECT_EQ(call->value(), SkillsRefreshResult(SkillsApplied{ApplyOutcome::ReloadRequired}));
}

TEST_F(SkillsRefresh, HoldsTheApplyLockWhileItWaitsForTheManager) {
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);
  boost::asio::io_context io;
  auto manager_held = manager_->try_lock();
  ASSERT_TRUE(manager_held);

  auto call = testing::spawn(io, supervisor_->apply_pending_skills_refresh("ws-a", workspace_));
  io.poll();
  EXPECT_FALSE(call->done());
  // The apply lock is taken before the wait for the manager, so no second apply for this workspace
  // can slip in between.
  EXPECT_TRUE(supervisor_->refresh_apply_lock("ws-a").is_locked());

  manager_held.reset();
  io.run();
  ASSERT_TRUE(call->done());
  EXPECT_TRUE(call->value());
  // Asking by id again reaches the same lock, and the finished call has released it.
  EXPECT_FALSE(supervisor_->refresh_apply_lock("ws-a").is_locked());
}

}  // namespace
}  // namespace keshd::runtime::supervisor
