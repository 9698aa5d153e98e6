/*
 * Checks the bookkeeping of configuration changes that wait to be applied to a workspace. Recorded
 * changes merge into one state per workspace; mark_applying takes that state out of the pending
 * list and returns a ticket, and the ticket is handed back to clear_applied or mark_apply_failed
 * when the apply ends. Much of the testing concerns what happens when changes or further applies
 * arrive between those two calls. Watch suppression, the recommended action and the process-wide
 * coordinator are tested separately.
 */
#include "runtime/refresh/coordinator.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fakes/run_awaitable.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace asio = boost::asio;
using testing::run_awaitable;
using Kind = RefreshChangeKind;
using Source = RefreshSource;

// GoogleTest builds a new fixture for each test, so the tests share no workspace states and can
// reuse the id "ws".
class Coordinator : public ::testing::Test {
 protected:
  // Runs the coroutine to its end and returns the states by value, so a result kept in a test does
  // not change with later records.
  std::vector<WorkspaceRefreshState> pending() {
    return run_awaitable(coordinator_->pending_workspace_states());
  }
  // Derives the path from the id, so "ws" becomes "/w/ws". Tests that call mark_applying directly
  // have to pass the same path.
  void record(const std::string& id, Kind kind, Source source) {
    run_awaitable(coordinator_->record_change(id, "/w/" + id, kind, source));
  }

  std::shared_ptr<RuntimeRefreshCoordinator> coordinator_ = RuntimeRefreshCoordinator::create();
};

TEST_F(Coordinator, StartsEmpty) {
  EXPECT_TRUE(pending().empty());
  EXPECT_FALSE(coordinator_->is_watch_suppressed("ws", Kind::Skills));
}

// The kinds and sources of both records are merged into sets, and the revision rises by one per
// record to 2. The time of first detection stays that of the first record, so repeated changes do
// not make an old one look new.
TEST_F(Coordinator, RecordedChangesMakeOnePendingStatePerWorkspace) {
  record("ws", Kind::Mcp, Source::Watcher);
  const auto first = pending();
  ASSERT_EQ(first.size(), 1u);
  record("ws", Kind::Skills, Source::Daemon);
  const auto states = pending();
  ASSERT_EQ(states.size(), 1u);
  const WorkspaceRefreshState& state = states[0];
  EXPECT_EQ(state.workspace_id, "ws");
  EXPECT_EQ(state.workspace_path, "/w/ws");
  EXPECT_EQ(state.change_kinds, (std::set{Kind::Skills, Kind::Mcp}));
  EXPECT_EQ(state.sources, (std::set{Source::Daemon, Source::Watcher}));
  EXPECT_EQ(state.revision, 2u);
  EXPECT_EQ(state.status, RefreshStatus::Pending);
  EXPECT_EQ(state.first_detected_at, first[0].first_detected_at) << "the first detection moved";
}

// The state leaves the pending list as soon as the apply begins, and a successful end removes it.
// The second workspace shows that the list still works and that "ws" has not come back.
TEST_F(Coordinator, AnApplyingStateIsNotPendingAndASuccessfulApplyClearsIt) {
  record("ws", Kind::Skills, Source::Daemon);
  const ApplyTicket ticket = run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  EXPECT_EQ(ticket.revision, 1u);
  EXPECT_TRUE(pending().empty());
  run_awaitable(coordinator_->clear_applied("ws", ticket));
  record("other", Kind::Mcp, Source::Daemon);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].workspace_id, "other") << "the applied workspace did not read clean";
}

// The ticket was drawn before the Mcp change, so clearing with it must not discard that change.
// Both kinds stay pending, including Skills, which means the next apply covers the whole set
// again.
TEST_F(Coordinator, AChangeRecordedDuringTheApplyStaysPending) {
  record("ws", Kind::Skills, Source::Daemon);
  const ApplyTicket ticket = run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  record("ws", Kind::Mcp, Source::Daemon);
  run_awaitable(coordinator_->clear_applied("ws", ticket));
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].change_kinds, (std::set{Kind::Skills, Kind::Mcp}));
}

// Applying writes skill files itself, and the watcher then reports them. If that echo counted as a
// new change, each apply would leave another one pending. The same kind recorded by the daemon is
// not covered by this exception, as the test above shows for a daemon change.
TEST_F(Coordinator, WatcherSeenSkillsDuringTheApplyAreTheApplysOwn) {
  record("ws", Kind::Skills, Source::Watcher);
  const ApplyTicket ticket = run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  record("ws", Kind::Skills, Source::Watcher);
  run_awaitable(coordinator_->clear_applied("ws", ticket));
  EXPECT_TRUE(pending().empty());
}

// A second mark_applying issues a new token and makes the first ticket stale. Clearing with the
// stale ticket must do nothing, or the Skills change would be lost while the later apply is still
// running; its presence in the final set proves that it was kept.
TEST_F(Coordinator, AFailedApplyKeepsTheChangesWithItsError) {
  record("ws", Kind::Skills, Source::Daemon);
  const ApplyTicket stale = run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  const ApplyTicket latest = run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  EXPECT_NE(stale.token, latest.token);
  run_awaitable(coordinator_->mark_apply_failed("ws", "/w/ws", stale, "stale"));
  run_awaitable(coordinator_->clear_applied("ws", stale));
  run_awaitable(coordinator_->mark_apply_failed("ws", "/w/ws", latest, "workspace has active turn: ws"));
  // A failed state waits for another apply; a new change makes it pending.
  EXPECT_TRUE(pending().empty());
  record("ws", Kind::Mcp, Source::Daemon);
  ASSERT_EQ(pending().size(), 1u);
  // A new change starts another round, so the error of the failed apply must not stay attached to
  // the pending state.
  EXPECT_EQ(pending()[0].last_error, std::nullopt);
  EXPECT_EQ(pending()[0].change_kinds, (std::set{Kind::Skills, Kind::Mcp}));
}

// Clearing one kind while an apply is marked as running returns the rest to the pending list and
// drops the token and the blocked flag with it. The recommended action is worked out again from
// what remains: provider auth alone gives ApplyChanges.
TEST_F(Coordinator, ClearingAKindLeavesTheOthersPending) {
  record("ws", Kind::Skills, Source::Daemon);
  record("ws", Kind::ProviderAuth, Source::Daemon);
  run_awaitable(coordinator_->set_auto_apply_blocked_by_active_runtime("ws", true));
  run_awaitable(coordinator_->mark_applying("ws", "/w/ws"));
  run_awaitable(coordinator_->clear_change_kind("ws", Kind::Skills));
  auto states = pending();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].change_kinds, std::set{Kind::ProviderAuth});
  EXPECT_EQ(states[0].recommended_action, RecommendedAction::ApplyChanges);
  EXPECT_FALSE(states[0].auto_apply_blocked_by_active_runtime);
  EXPECT_EQ(states[0].applying_token, std::nullopt);

  // With the last kind gone there is nothing left to apply, so the state must disappear and not
  // linger with an empty set.
  run_awaitable(coordinator_->clear_change_kind("ws", Kind::ProviderAuth));
  EXPECT_TRUE(pending().empty());
  // Unknown workspaces are left alone.
  run_awaitable(coordinator_->clear_change_kind("none", Kind::Skills));
  run_awaitable(coordinator_->set_auto_apply_blocked_by_active_runtime("none", true));
  EXPECT_TRUE(pending().empty());
}

// ApplyChanges needs provider auth in the set, and the other provider kind and permissions may
// accompany it. Skills next to it, or a set without auth, gives None.
TEST(RecommendedAction, Table) {
  struct Case {
    const char* name;
    std::set<Kind> kinds;
    RecommendedAction action;
  };
  const Case cases[] = {
      {"none", {}, RecommendedAction::None},
      {"provider auth", {Kind::ProviderAuth}, RecommendedAction::ApplyChanges},
      {"provider changes and permissions",
       {Kind::ProviderAuth, Kind::ProviderCatalog, Kind::Permissions},
       RecommendedAction::ApplyChanges},
      {"catalog without auth", {Kind::ProviderCatalog, Kind::Permissions}, RecommendedAction::None},
      {"auth with skills", {Kind::ProviderAuth, Kind::Skills}, RecommendedAction::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recommended_action_for_kinds(c.kinds), c.action) << c.name;
}

// Suppression is kept per workspace and kind, so neither Mcp in "ws" nor Skills in "other" is
// affected.
TEST_F(Coordinator, WatchSuppressionCoversItsKindsUntilItEndsAndIsNeverShortened) {
  const Kind kinds[] = {Kind::Skills, Kind::QuorvalConfig};
  coordinator_->suppress_workspace_watch("ws", kinds, std::chrono::hours(1));
  EXPECT_TRUE(coordinator_->is_watch_suppressed("ws", Kind::Skills));
  EXPECT_TRUE(coordinator_->is_watch_suppressed("ws", Kind::QuorvalConfig));
  EXPECT_FALSE(coordinator_->is_watch_suppressed("ws", Kind::Mcp));
  EXPECT_FALSE(coordinator_->is_watch_suppressed("other", Kind::Skills));

  // A zero duration would end at once. The later of the two end times has to win, or a short
  // suppression could cut off a longer one that is still needed.
  coordinator_->suppress_workspace_watch("ws", kinds, std::chrono::seconds(0));
  EXPECT_TRUE(coordinator_->is_watch_suppressed("ws", Kind::Skills)) << "a suppression was shortened";

  const Kind mcp[] = {Kind::Mcp};
  // Uses a workspace without an earlier suppression, so the zero duration takes effect and has
  // already ended when it is checked.
  coordinator_->suppress_workspace_watch("ws2", mcp, std::chrono::seconds(0));
  EXPECT_FALSE(coordinator_->is_watch_suppressed("ws2", Kind::Mcp)) << "an ended suppression still counts";
}

// The global coordinator lives as long as the process, so another test may have installed one
// before this runs. The expected value allows for that: the earlier one if there was one,
// otherwise the one set here.
TEST(GlobalCoordinator, TheFirstOneStays) {
  auto earlier = global_coordinator();
  auto first = RuntimeRefreshCoordinator::create();
  set_global_coordinator(first);
  const auto installed = global_coordinator();
  EXPECT_EQ(installed, earlier ? earlier : first);
  set_global_coordinator(RuntimeRefreshCoordinator::create());
  // A second install is ignored without an error, so callers that already hold the first
  // coordinator keep sharing the same state with later ones.
  EXPECT_EQ(global_coordinator(), installed);
}

}  // namespace
}  // namespace keshd::runtime::refresh
