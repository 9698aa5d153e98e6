/*
 * Checks how pending workspace refreshes are applied without anyone asking. The first tests cover
 * the pure rules: which states qualify, and in what order they are tried. The fixture tests then
 * record changes with the coordinator, run passes over the supervisor, and look at stopped
 * runtimes, log lines and what is still pending. A pass applies at most one workspace and returns
 * its id, or nothing when every state was deferred, failed or not eligible. The last tests drive
 * the background task by polling an io_context by hand, so that locks and aborts meet it at known
 * points.
 */
#include "runtime/supervisor/auto_apply.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "supervisor/supervisor_fixture.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using kesh::AgentStatus;
using test_support::SupervisorFixture;
using testing::run_awaitable;
using Kind = refresh::RefreshChangeKind;
using Source = refresh::RefreshSource;
using Occupancy = WorkspaceOccupancy;

// Fills in only the two sets the rules are tested on; the other fields keep their defaults.
refresh::WorkspaceRefreshState state_of(std::set<Kind> kinds, std::set<Source> sources) {
  refresh::WorkspaceRefreshState state;
  state.change_kinds = std::move(kinds);
  state.sources = std::move(sources);
  return state;
}

TEST(AutoApplyRules, OnlySkillsOnlyStatesAreAutoApplicable) {
  EXPECT_TRUE(auto_applicable_refresh(state_of({Kind::Skills}, {Source::Watcher})));
  // An empty set of kinds must be turned down explicitly, since "nothing other than skills" would
  // also be true of it.
  EXPECT_FALSE(auto_applicable_refresh(state_of({}, {Source::Watcher})));
  EXPECT_FALSE(auto_applicable_refresh(state_of({Kind::Skills, Kind::Mcp}, {Source::Watcher})));
  EXPECT_FALSE(auto_applicable_refresh(state_of({Kind::QuorvalConfig}, {Source::Watcher})));
}

TEST(AutoApplyRules, TeamSkillReconcileOnlyNeedsEverySourceToBeTheReconciler) {
  EXPECT_TRUE(team_skill_reconcile_only(state_of({Kind::Skills}, {Source::TeamSkills})));
  // Same trap with no sources at all: an all-of check over an empty set is true, so emptiness has
  // to count as a no.
  EXPECT_FALSE(team_skill_reconcile_only(state_of({Kind::Skills}, {})));
  EXPECT_FALSE(team_skill_reconcile_only(state_of({Kind::Skills}, {Source::TeamSkills, Source::Watcher})));
}

TEST(AutoApplyRules, PriorityRanksRequestsThenAttachedThenWatchersThenTheRest) {
  struct Case {
    std::set<Source> sources;
    Occupancy occupancy;
    int priority;
  };
  // Lower numbers go first, and the strongest source decides: a daemon request gives 0 even beside
  // the reconciler. An attached workspace lifts the reconciler from 3 to 1 and the watcher from 2
  // to 1.
  const std::vector<Case> cases{
      {{Source::Daemon, Source::TeamSkills}, Occupancy::Free, 0},
      {{Source::Daemon}, Occupancy::Attached, 0},
      {{Source::TeamSkills}, Occupancy::Attached, 1},
      {{Source::Watcher}, Occupancy::Attached, 1},
      {{Source::Watcher}, Occupancy::Free, 2},
      {{Source::Other}, Occupancy::Free, 2},
      {{Source::TeamSkills}, Occupancy::Free, 3},
      {{}, Occupancy::Free, 3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(auto_apply_priority(state_of({Kind::Skills}, c.sources), c.occupancy), c.priority)
        << static_cast<int>(c.occupancy) << " with " << c.sources.size() << " sources";
}

class AutoApply : public SupervisorFixture {
 protected:
  // Runs one pass to its end and gives the id of the workspace it applied, or nullopt if it
  // applied none.
  std::optional<std::string> pass() { return run_awaitable(run_auto_apply_pass(*supervisor_)); }
  fs::path second_workspace() {
    const fs::path path = home_.home() / "work" / "ws-b";
    fs::create_directories(path);
    return path;
  }
};

TEST_F(AutoApply, ASkillsRefreshOfAWorkspaceWithAnIdleRuntimeIsAppliedOnTheNextPass) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_IDLE);
  record("ws-a", workspace_, Kind::Skills, Source::TeamSkills);
  testing::LogCapture logs;

  EXPECT_EQ(pass(), "ws-a");
  // The idle runtime is stopped as part of the apply, which fits the restart_required outcome in
  // the log line below.
  EXPECT_EQ(*stops_, std::vector<std::string>{"s1"});
  EXPECT_TRUE(prepared());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(logs.count("info auto-applied pending runtime refresh workspace_id=ws-a workspace_path=" +
                       workspace_.string() + " change_kinds=skills outcome=restart_required"),
            1);
  // After the apply, watcher reports of skill changes in this workspace are being suppressed.
  EXPECT_TRUE(coordinator().is_watch_suppressed("ws-a", Kind::Skills));
}

TEST_F(AutoApply, ABusyWorkspaceIsDeferredAndMarkedBlockedOnEveryPassUntilTheTurnEnds) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_ACTIVE);
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  testing::LogCapture logs;

  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(pass(), std::nullopt);
  // Two passes, two lines: the deferral is reported each time, not just when the block begins.
  EXPECT_EQ(logs.count("info team_skill_refresh_deferred_active_turn workspace_id=ws-a"), 2);
  // The deferred state stays pending and carries the flag, so a later pass can pick it up without
  // a new change being recorded.
  EXPECT_TRUE(pending_for("ws-a")->auto_apply_blocked_by_active_runtime);
  EXPECT_FALSE(prepared());
  EXPECT_TRUE(stops_->empty());

  {
    // The braces release the manager before the next pass, which needs the same lock and would
    // otherwise wait for it.
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    (*locked)->get_handle("s1")->status = AgentStatus::AGENT_STATUS_IDLE;
  }
  EXPECT_EQ(pass(), "ws-a");
  EXPECT_TRUE(pending().empty());
}

TEST_F(AutoApply, AReconcilerOnlyRefreshOfAColdWorkspaceWaitsButAWatcherOneIsApplied) {
  // No runtime was added, so the workspace is cold, and the reconciler as the only source is not
  // reason enough to apply.
  record("ws-a", workspace_, Kind::Skills, Source::TeamSkills);
  testing::LogCapture logs;
  EXPECT_EQ(pass(), std::nullopt);
  EXPECT_EQ(logs.count("info team_skill_refresh_deferred_cold workspace_id=ws-a"), 1);
  EXPECT_TRUE(pending_for("ws-a"));
  EXPECT_FALSE(prepared());

  // With the watcher among the sources the state is no longer reconciler-only, so the cold
  // workspace is not held back any more.
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  EXPECT_EQ(pass(), "ws-a");
  EXPECT_TRUE(pending().empty());
}

TEST_F(AutoApply, AMixedRefreshIsNeverAutoAppliedAndItsBlockedFlagIsCleared) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_ACTIVE);
  // The first pass sets the blocked flag through the normal route, while the state is still skills
  // only.
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);
  ASSERT_EQ(pass(), std::nullopt);
  ASSERT_TRUE(pending_for("ws-a")->auto_apply_blocked_by_active_runtime);

  record("ws-a", workspace_, Kind::Mcp, Source::Daemon);
  // Sets the flag again by hand, so that finding it cleared afterwards can only be the work of the
  // pass. The runtime is still active, which shows that the flag goes because the state no longer
  // qualifies.
  run_awaitable(coordinator().set_auto_apply_blocked_by_active_runtime("ws-a", true));
  EXPECT_EQ(pass(), std::nullopt);
  auto state = pending_for("ws-a");
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->auto_apply_blocked_by_active_runtime);
  EXPECT_FALSE(prepared());
}

TEST_F(AutoApply, OneWorkspacePerPassAndARequestGoesBeforeTheWatcher) {
  const fs::path other = second_workspace();
  // The watcher's change is older, yet the request's workspace goes first.
  record("ws-b", other, Kind::Skills, Source::Watcher);
  // A daemon request ranks 0 and a watcher change in a free workspace ranks 2, so rank beats age.
  record("ws-a", workspace_, Kind::Skills, Source::Daemon);

  EXPECT_EQ(pass(), "ws-a");
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_TRUE(pending_for("ws-b"));
  EXPECT_EQ(pass(), "ws-b");
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(pass(), std::nullopt);
}

TEST_F(AutoApply, EqualPrioritiesGoOldestFirst) {
  const fs::path other = second_workspace();
  // Both rank 2, so age decides. The older one has the later id on purpose: sorting by id would
  // pick ws-a and fail.
  record("ws-b", other, Kind::Skills, Source::Watcher);
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  EXPECT_EQ(pass(), "ws-b");
}

TEST_F(AutoApply, AFailedReloadIsRecordedAndTheNextPassGoesOnWithTheOthers) {
  const fs::path missing = home_.home() / "work" / "gone";
  // The daemon source ranks this state first, so the pass has to meet the failure before it
  // reaches ws-a.
  record("ws-gone", missing, Kind::Skills, Source::Daemon);
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  testing::LogCapture logs;

  // The failed one does not end the pass: the next state is tried.
  EXPECT_EQ(pass(), "ws-a");
  EXPECT_EQ(logs.count("warning failed to auto-apply pending runtime refresh workspace_id=ws-gone"), 1);
  EXPECT_EQ(logs.count("error=\"workspace not found: " + missing.string() + "\""), 1);
  // A failed state waits for its next change before it is tried again.
  EXPECT_TRUE(pending().empty());

  // Creating the folder alone would not bring a retry, as nothing is pending; the new record below
  // does that.
  fs::create_directories(missing);
  record("ws-gone", missing, Kind::Skills, Source::Watcher);
  EXPECT_EQ(pass(), "ws-gone");
}

TEST_F(AutoApply, ASingleApplyTakesTheApplyLockBeforeTheManager) {
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  auto state = pending_for("ws-a");
  ASSERT_TRUE(state);
  boost::asio::io_context io;
  // Taken before the call starts, so the apply must stop at its first lock.
  auto held = supervisor_->refresh_apply_lock("ws-a").try_lock();
  ASSERT_TRUE(held);

  auto call = testing::spawn(io, auto_apply_pending_refresh_state(*supervisor_, *state));
  io.poll();
  EXPECT_FALSE(call->done());
  // This proves the order: a call that took the manager first would be holding it now while
  // waiting for the apply lock.
  EXPECT_FALSE(manager_->is_locked());
  held.reset();
  // The waiting call resumes only once the lock is free and the context runs again.
  io.run();
  EXPECT_TRUE(call->value());
}

TEST_F(AutoApply, AStateAppliedMeanwhileIsNotAppliedAgain) {
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  auto state = pending_for("ws-a");
  ASSERT_TRUE(state);
  // The copy in state still lists the change, but the coordinator no longer does. The apply must
  // go by the coordinator and report false.
  run_awaitable(coordinator().clear_change_kind("ws-a", Kind::Skills));
  EXPECT_FALSE(run_awaitable(auto_apply_pending_refresh_state(*supervisor_, *state)));
  EXPECT_FALSE(prepared());
}

TEST_F(AutoApply, TheTaskRunsItsFirstPassAtOnce) {
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  boost::asio::io_context io;
  // With an hour between passes, whatever happens during the poll is the first pass and not a
  // timer.
  start_refresh_auto_applier_with_interval(io.get_executor(), supervisor_, std::chrono::hours(1));
  io.poll();
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(prepared());
}

TEST_F(AutoApply, AnAbortedTaskEndsAtItsWaitBetweenPasses) {
  keshd::testing::LogCapture logs;
  boost::asio::io_context io;
  auto task = start_refresh_auto_applier_with_interval(io.get_executor(), supervisor_, std::chrono::hours(1));
  // Nothing is pending, so the first pass ends at once and the task is left waiting on its timer.
  io.poll();
  EXPECT_FALSE(task->finished());
  task->abort();
  // The abort takes effect when the context runs, hence the second poll before checking for the
  // end.
  io.poll();
  EXPECT_TRUE(task->finished());
  EXPECT_EQ(logs.count("refresh auto-applier stopped by a fault"), 0) << logs.text();
}

TEST_F(AutoApply, AnAbortedPassAppliesNothingMore) {
  record("ws-a", workspace_, Kind::Skills, Source::Watcher);
  keshd::testing::LogCapture logs;
  boost::asio::io_context io;
  // Holding the manager parks the pass in the middle, after it has started but before it can apply
  // anything.
  auto held = manager_->try_lock();
  ASSERT_TRUE(held);
  auto task = start_refresh_auto_applier_with_interval(io.get_executor(), supervisor_, std::chrono::hours(1));
  io.poll();  // the pass waits for the manager
  task->abort();
  io.poll();
  // The task ends although the manager is still held, so an abort does not have to wait for the
  // lock.
  EXPECT_TRUE(task->finished());
  held.reset();
  // Gives a leftover waiter the chance to wake up on the freed lock; the checks below show that
  // none goes on to apply.
  io.poll();
  EXPECT_FALSE(prepared());
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_EQ(logs.count("refresh auto-applier stopped by a fault"), 0) << logs.text();
}

}  // namespace
}  // namespace keshd::runtime::supervisor
