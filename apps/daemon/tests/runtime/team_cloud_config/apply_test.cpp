// Applying a team cloud outcome over the in-memory cloud, a real refresh
// coordinator and real workspace folders.

#include "runtime/team_cloud_config/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/records/workspace.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"

namespace keshd::runtime::team_cloud_config {
namespace {

namespace fs = std::filesystem;
using keshd::backend::records::WorkspaceRow;
using refresh::RefreshChangeKind;
using refresh::WorkspaceRefreshState;

// The agent has four workspaces, of which two qualify: ws-gone has no folder on disk and
// ws-archived is marked archived although its folder exists. The tests therefore expect ws-a and
// ws-b alone.
class ApplyTeamCloudOutcomeTest : public ::testing::Test {
 protected:
  ApplyTeamCloudOutcomeTest() : layout_(home_.keshd_home()) {
    fs::create_directories(work_a_);
    fs::create_directories(work_b_);
    cloud_->actor = "agent-1";
    // The spaces around the last path are deliberate: the path must be trimmed before the folder
    // is looked up and recorded.
    cloud_->answer<std::vector<WorkspaceRow>>(
        "get_workspaces_by_agent",
        {WorkspaceRow{"ws-a", "t1", work_a_.string(), "agent-1", false},
         WorkspaceRow{"ws-gone", "t1", (home_.home() / "missing").string(), "agent-1", false},
         WorkspaceRow{"ws-archived", "t1", work_b_.string(), "agent-1", true},
         WorkspaceRow{"ws-b", "t1", " " + work_b_.string() + " ", "agent-1", false}});
  }

  // The call is run to its end before returning, so a test can read the coordinator and the
  // captured log straight afterwards.
  void apply(TeamCloudOutcome outcome, bool with_coordinator = true) {
    keshd::testing::run_awaitable(apply_team_cloud_outcome(layout_, "t1", outcome, cloud_,
                                                           with_coordinator ? coordinator_ : nullptr));
  }

  std::vector<WorkspaceRefreshState> pending() {
    auto states = keshd::testing::run_awaitable(coordinator_->pending_workspace_states());
    // Sorting by id lets the tests index the states without relying on the order in which the
    // coordinator returns them.
    std::sort(states.begin(), states.end(),
              [](const auto& a, const auto& b) { return a.workspace_id < b.workspace_id; });
    return states;
  }

  // Members are built in declaration order, and the layout and both workspace paths are derived
  // from this home, so it has to stay first.
  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path work_a_ = home_.home() / "a";
  fs::path work_b_ = home_.home() / "b";
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator_ = refresh::RuntimeRefreshCoordinator::create();
};

TEST_F(ApplyTeamCloudOutcomeTest, NoChangeDoesNothing) {
  keshd::testing::LogCapture logs;
  // A default outcome has both flags false, which ends the work before the cloud is asked or
  // anything is logged.
  apply(TeamCloudOutcome{});
  EXPECT_TRUE(cloud_->calls().empty());
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(logs.text(), "");
}

TEST_F(ApplyTeamCloudOutcomeTest, EachChangedFlagIsRecordedForEveryLocalWorkspaceOfTheAgent) {
  struct Case {
    TeamCloudOutcome outcome;
    std::set<RefreshChangeKind> kinds;
  };
  const std::vector<Case> cases = {
      {{.mcp_changed = false, .env_changed = true}, {RefreshChangeKind::EnvVars}},
      {{.mcp_changed = true, .env_changed = false}, {RefreshChangeKind::Mcp}},
      {{.mcp_changed = true, .env_changed = true}, {RefreshChangeKind::EnvVars, RefreshChangeKind::Mcp}},
  };
  for (const Case& c : cases) {
    // Recorded kinds pile up in a coordinator, so each case needs a fresh one; otherwise the
    // environment change of the first case would still be pending in the second.
    coordinator_ = refresh::RuntimeRefreshCoordinator::create();
    cloud_->clear_calls();
    keshd::testing::LogCapture logs;
    apply(c.outcome);
    EXPECT_EQ(cloud_->calls(), (std::vector<std::string>{"get_workspaces_by_agent:t1;agent-1"}));
    EXPECT_EQ(logs.count("info team cloud config cache updated team_id=t1"), 1) << logs.text();
    const auto states = pending();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].workspace_id, "ws-a");
    EXPECT_EQ(states[1].workspace_id, "ws-b");
    // The cloud gave this path with a space on either side, and the recorded path has neither.
    EXPECT_EQ(states[1].workspace_path, work_b_.string());
    for (const auto& state : states) {
      EXPECT_EQ(state.change_kinds, c.kinds);
      // Each kind raises the revision by one: a single flag gives revision 1, and both flags
      // together give 2.
      EXPECT_EQ(state.revision, c.kinds.size());
    }
  }
}

TEST_F(ApplyTeamCloudOutcomeTest, WithoutACoordinatorNoWorkspaceListIsAskedFor) {
  // Both flags are set, so the missing coordinator is the only reason for not asking the cloud.
  apply({.mcp_changed = true, .env_changed = true}, false);
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(ApplyTeamCloudOutcomeTest, AFailedWorkspaceListIsLoggedOnceAndRecordsNothing) {
  keshd::testing::LogCapture logs;
  // This replaces the list prepared in the constructor. Two flags are set below and one warning is
  // expected, because the list is fetched once for both kinds and not once for each.
  cloud_->fail("get_workspaces_by_agent", keshd::backend::BackendError::auth("offline"));
  apply({.mcp_changed = true, .env_changed = true});
  EXPECT_EQ(logs.count("warning team cloud cache changed but workspace list failed; skipping refresh fan-out "
                       "team_id=t1"),
            1)
      << logs.text();
  EXPECT_TRUE(pending().empty());
}

}  // namespace
}  // namespace keshd::runtime::team_cloud_config
