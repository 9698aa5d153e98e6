/*
 * Checks how the supervisor reloads a workspace, refreshes its agent hosts and answers questions
 * about locks, pending changes and cached models. A reload first refuses a turn in flight, then
 * prepares the folder, and only then stops runtimes, and the tests show this order by what is left
 * untouched when a step fails. With a host refresh it spares runtimes that are still starting,
 * replaces hosts and queues a prewarm request.
 */
#include "runtime/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "supervisor/supervisor_fixture.hpp"

namespace keshd::runtime::supervisor {
namespace {

namespace fs = std::filesystem;
using kesh::AgentStatus;
using test_support::SupervisorFixture;
using testing::run_awaitable;
using Kind = refresh::RefreshChangeKind;
using Source = refresh::RefreshSource;

class Supervisor : public SupervisorFixture {
 protected:
  // Passes the fixture's workspace folder whatever the id, so a test with another folder has to
  // call the supervisor directly.
  std::expected<ApplyOutcome, WorkspaceControlError> reload(bool host_refresh,
                                                            const std::string& id = "ws-a") {
    return run_awaitable(supervisor_->reload_workspace(id, workspace_, host_refresh));
  }
  bool called(const std::string& call) const {
    return std::ranges::find(fake_->calls, call) != fake_->calls.end();
  }
};

TEST_F(Supervisor, ReloadingAWorkspaceWithoutRuntimesPreparesItAndNeedsAReload) {
  testing::LogCapture logs;
  auto outcome = reload(false);
  ASSERT_TRUE(outcome);
  // Nothing had to be stopped, which is what sets this outcome apart from RestartRequired.
  EXPECT_EQ(*outcome, ApplyOutcome::ReloadRequired);
  EXPECT_TRUE(prepared());
  EXPECT_TRUE(stops_->empty());
  EXPECT_EQ(logs.count("stopped workspace runtimes for reload"), 0);
  // What the reload wrote is not reported back as the user's change.
  EXPECT_TRUE(coordinator().is_watch_suppressed("ws-a", Kind::Skills));
  EXPECT_TRUE(coordinator().is_watch_suppressed("ws-a", Kind::QuorvalConfig));
  // Suppression is kept per kind as well as per workspace, so a change of the Mcp kind is still
  // reported after a reload.
  EXPECT_FALSE(coordinator().is_watch_suppressed("ws-a", Kind::Mcp));
}

TEST_F(Supervisor, AReloadStopsEveryRuntimeOfTheWorkspaceAndNoOther) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_IDLE);
  add("s2", AgentStatus::AGENT_STATUS_IDLE, "/elsewhere", "ws-b");
  // Its checkout is somewhere else and it is still starting, but the workspace id matches, so the
  // reload must stop it too.
  add("s3", AgentStatus::AGENT_STATUS_STARTING, "/moved/checkout", "ws-a");
  testing::LogCapture logs;

  auto outcome = reload(false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ApplyOutcome::RestartRequired);
  EXPECT_EQ(*stops_, (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(logs.count("info stopped workspace runtimes for reload workspace=" + workspace_.string() +
                       " stopped=2"),
            1);
  // The backend's hosts are left alone without a host refresh.
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(Supervisor, AReloadWhileATurnIsInFlightIsRefusedAndWritesNothing) {
  add_in_workspace("s1", AgentStatus::AGENT_STATUS_IDLE);
  // The busy runtime runs in another checkout and is tied to ws-a only by its id, which is enough
  // to refuse the reload.
  add("s2", AgentStatus::AGENT_STATUS_ACTIVE, "/other/checkout", "ws-a");

  for (bool host_refresh : {false, true}) {
    auto outcome = reload(host_refresh);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), WorkspaceControlError::Kind::ActiveTurn);
    EXPECT_EQ(outcome.error().display(), "workspace has active turn: ws-a");
  }
  // Neither the home nor the workspace was written to, so the turn is checked before preparation
  // starts.
  EXPECT_FALSE(prepared());
  EXPECT_FALSE(fs::exists(workspace_ / ".claude"));
  EXPECT_TRUE(stops_->empty());
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(Supervisor, AFailedPreparationIsReturnedAndLeavesTheRuntimesRunning) {
  add("s1", AgentStatus::AGENT_STATUS_IDLE, "/w/missing", "ws-m");
  auto outcome = run_awaitable(supervisor_->reload_workspace("ws-m", "/w/missing", false));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "workspace not found: /w/missing");
  // Preparation comes before stopping; in the other order, a missing folder would cost the user an
  // idle runtime.
  EXPECT_TRUE(stops_->empty());
}

TEST_F(Supervisor, AHostRefreshStopsOnlyIdleRuntimesReplacesHostsAndQueuesAPrewarm) {
  // A plain reload would stop a starting runtime, as the s3 case above shows. A host refresh
  // leaves it alone, so the outcome below is ReloadRequired.
  add("s1", AgentStatus::AGENT_STATUS_STARTING, workspace_.string(), "ws-a");
  auto [sender, receiver] = core::sync::channel<PrewarmRequest>(4);
  supervisor_->set_prewarm_notifier(sender);
  // The fake reports this many removed hosts, and the number comes back as removed=2 in the log
  // line.
  fake_->evicted = 2;
  testing::LogCapture logs;

  auto outcome = reload(true);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ApplyOutcome::ReloadRequired);
  EXPECT_TRUE(stops_->empty());
  // The comparison includes the order: the workspace's own host is invalidated first, then the
  // agent types are evicted.
  EXPECT_EQ(fake_->calls,
            (std::vector<std::string>{"invalidate_workspace_host:workspace:ws-a", "evict_agent_types:4"}));
  EXPECT_EQ(logs.count("info evicted ACP hosts so new sessions pick up provider auth removed=2"), 1);
  auto queued = receiver.try_receive();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, PrewarmRequest("ws-a", workspace_.string()));
}

TEST_F(Supervisor, AHostRefreshDetachesIdleRuntimesWhoseEventsAreNotCheckedOut) {
  add_in_workspace("idle", AgentStatus::AGENT_STATUS_IDLE);
  add_in_workspace("checked-out", AgentStatus::AGENT_STATUS_IDLE);
  add_in_workspace("starting", AgentStatus::AGENT_STATUS_STARTING);
  {
    // An empty event_rx stands for a runtime whose events somebody else is reading. It must
    // survive the refresh although it is idle.
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    (*locked)->get_handle("checked-out")->event_rx.reset();
  }
  testing::LogCapture logs;

  const std::size_t stopped = run_awaitable(supervisor_->request_workspace_host_refresh("ws-a", workspace_));
  // Of the three runtimes only "idle" meets both conditions: its status is idle and its event
  // receiver is still in place.
  EXPECT_EQ(stopped, 1u);
  EXPECT_EQ(*stops_, std::vector<std::string>{"idle"});
  EXPECT_TRUE(called("invalidate_workspace_host:workspace:ws-a"));
  EXPECT_EQ(logs.count("info detached idle workspace runtimes before workspace host refresh workspace_id=ws-a"
                       " workspace=" +
                       workspace_.string() + " stopped=1"),
            1);
}

TEST_F(Supervisor, APrewarmThatFindsNoRoomOrNoReceiverIsDropped) {
  auto [sender, receiver] = core::sync::channel<PrewarmRequest>(1);
  // Fills the only slot of the channel, so the request queued by the reload finds no room.
  ASSERT_TRUE(sender.try_send(PrewarmRequest("earlier", "/w/earlier")));
  supervisor_->set_prewarm_notifier(sender);
  ASSERT_TRUE(reload(true));
  EXPECT_EQ(receiver.try_receive()->first, "earlier");
  // Only the earlier request was in the queue. The dropped one neither replaced it nor made the
  // reload fail or wait.
  EXPECT_EQ(receiver.try_receive().error(), core::sync::TryReceiveError::Empty);

  { auto gone = std::move(receiver); }
  // The receiver was moved into a scope that has ended, so now nobody can take a request, and the
  // reload must still succeed.
  ASSERT_TRUE(reload(true));

  // Takes the notifier away again, which covers a reload that has nowhere to send its request.
  supervisor_->set_prewarm_notifier(std::nullopt);
  ASSERT_TRUE(reload(true));
}

TEST_F(Supervisor, AllHostsAreReplacedOnRequest) {
  run_awaitable(supervisor_->request_all_workspace_host_refreshes());
  EXPECT_EQ(fake_->calls, std::vector<std::string>{"invalidate_all_workspace_hosts"});
}

TEST_F(Supervisor, EachWorkspaceIdTextHasItsOwnApplyLock) {
  const core::sync::AsyncLock first = supervisor_->refresh_apply_lock("ws-a");
  EXPECT_TRUE(first.same_lock(supervisor_->refresh_apply_lock("ws-a")));
  // Ids are compared as exact text, so a change of case or a leading space leads to a different
  // lock.
  EXPECT_FALSE(first.same_lock(supervisor_->refresh_apply_lock("WS-A")));
  EXPECT_FALSE(first.same_lock(supervisor_->refresh_apply_lock(" ws-a")));
  auto held = first.try_lock();
  ASSERT_TRUE(held);
  // The lock was taken through another handle, so this shows that handles for one id share their
  // state, while ws-b is unaffected.
  EXPECT_TRUE(supervisor_->refresh_apply_lock("ws-a").is_locked());
  EXPECT_FALSE(supervisor_->refresh_apply_lock("ws-b").is_locked());
}

TEST_F(Supervisor, TheLatestPendingStateIsFoundByIdOrByPathInTheCoordinatorsOrder) {
  record("ws-b", "/w/shared", Kind::Skills, Source::Watcher);
  // Shares its path with ws-b, so a search by that path has two candidates and must settle on the
  // first one, ws-b.
  record("ws-c", "/w/shared", Kind::Mcp, Source::Daemon);
  record("ws-d", "/w/d", Kind::Skills, Source::Daemon);

  auto by_path = run_awaitable(supervisor_->latest_pending_state("other-id", "/w/shared"));
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->workspace_id, "ws-b");
  // The path matches no recorded state, so the id alone is enough for a hit.
  auto by_id = run_awaitable(supervisor_->latest_pending_state("ws-d", "/w/not-it"));
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->workspace_id, "ws-d");
  EXPECT_FALSE(run_awaitable(supervisor_->latest_pending_state("ws-x", "/w/x")));
}

TEST_F(Supervisor, CachedCatalogModelsComeFromTheDeviceCatalogOfTheLocalBackendType) {
  {
    auto locked = manager_->try_lock();
    ASSERT_TRUE(locked);
    kesh::ModelInfo model;
    model.id = "gpt-5";
    model.display_name = "GPT-5";
    model.provider_name = "openai";
    const std::vector<kesh::ModelInfo> models{model};
    // The list is stored under a backend type and a path. The second lookup below uses another
    // path and can succeed only through the shared type.
    ASSERT_TRUE((*locked)->model_catalog().record("pi", "/w/known", models));
  }
  auto known = run_awaitable(supervisor_->cached_catalog_models("/w/known"));
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].id, "gpt-5");
  // Another workspace of the same backend type borrows the first one's list.
  EXPECT_EQ(run_awaitable(supervisor_->cached_catalog_models("/w/other")).size(), 1u);
  // Both answers came from the stored catalog, without asking the backend.
  EXPECT_TRUE(fake_->calls.empty());
}

TEST_F(Supervisor, CachedCatalogModelsOfAnUnknownBackendTypeAreEmpty) {
  // Nothing has been recorded in the catalog, so there is no list of its own and none to borrow.
  // The answer is an empty list, not an error.
  EXPECT_TRUE(run_awaitable(supervisor_->cached_catalog_models("/w/known")).empty());
}

}  // namespace
}  // namespace keshd::runtime::supervisor
