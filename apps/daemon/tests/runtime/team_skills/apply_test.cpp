// Applying a team skill outcome over the in-memory cloud, a real refresh
// coordinator, a real watch registry and real workspace folders.

#include "runtime/team_skills/apply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "backend/records/workspace.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"

namespace keshd::runtime::team_skills {
namespace {

namespace fs = std::filesystem;
using keshd::backend::records::WorkspaceRow;
using refresh::RefreshChangeKind;
using refresh::RefreshSource;
using refresh::WatchedWorkspace;

// The folders are real, but no workspace list is prepared here; each test that needs one sets its
// own answer or failure.
class ApplyTeamSkillOutcomeTest : public ::testing::Test {
 protected:
  ApplyTeamSkillOutcomeTest() : layout_(home_.keshd_home()) {
    for (const char* name : {"a", "b", "c"})
      fs::create_directories(home_.home() / name);
    cloud_->actor = "agent-1";
  }

  fs::path dir(const char* name) const { return home_.home() / name; }

  // The cloud and the registry are parameters so that a test can leave either out with a null
  // pointer, while the coordinator comes from the fixture so that the recorded states can be read
  // back.
  void apply(TeamSkillReconcileOutcome outcome, std::shared_ptr<keshd::backend::Backend> backend,
             std::shared_ptr<refresh::RefreshWatchRegistry> registry) {
    keshd::testing::run_awaitable(
        apply_team_skill_outcome(layout_, "t1", outcome, std::move(backend), coordinator_, std::move(registry)));
  }

  // Besides collecting id and path, this checks that every pending state holds the skills kind and
  // the team skills source and nothing else. The pairs are sorted so that tests can compare whole
  // lists.
  std::vector<std::pair<std::string, std::string>> recorded() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& state : keshd::testing::run_awaitable(coordinator_->pending_workspace_states())) {
      EXPECT_EQ(state.change_kinds, (std::set<RefreshChangeKind>{RefreshChangeKind::Skills}));
      EXPECT_EQ(state.sources, (std::set<RefreshSource>{RefreshSource::TeamSkills}));
      out.emplace_back(state.workspace_id, state.workspace_path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator_ = refresh::RuntimeRefreshCoordinator::create();
};

TEST_F(ApplyTeamSkillOutcomeTest, NothingInstalledOrRemovedDoesNothing) {
  keshd::testing::LogCapture logs;
  // Both counts are zero, so the work ends before the cloud is asked, even though a cloud, a
  // registry and a coordinator are all present.
  apply({}, cloud_, std::make_shared<refresh::RefreshWatchRegistry>());
  EXPECT_TRUE(cloud_->calls().empty());
  EXPECT_TRUE(recorded().empty());
  EXPECT_EQ(logs.text(), "");
}

TEST_F(ApplyTeamSkillOutcomeTest, CloudAndTeamWatchedWorkspacesAreRecordedOnceTheRegistryWinning) {
  // Two of these four rows are dropped: ws-missing has no folder, and ws-home points at the
  // daemon's own home. That leaves the cloud count of 2 expected in the log.
  cloud_->answer<std::vector<WorkspaceRow>>(
      "get_workspaces_by_agent",
      {WorkspaceRow{"ws-c", "t1", dir("c").string(), "agent-1", false},
       WorkspaceRow{"ws-a", "t1", dir("a").string(), "agent-1", false},
       WorkspaceRow{"ws-missing", "t1", (home_.home() / "nope").string(), "agent-1", false},
       WorkspaceRow{"ws-home", "t1", home_.keshd_home().string(), "agent-1", false}});
  // Only ws-a belongs to t1, giving a runtime count of 1. A workspace of another team is passed
  // over without a count, while one with no team is counted as unknown. Since ws-a is also in the
  // cloud list, 2 + 1 targets become 2, and the registry's folder b replaces the cloud's folder a.
  auto registry = std::make_shared<refresh::RefreshWatchRegistry>(std::vector<WatchedWorkspace>{
      WatchedWorkspace::create("ws-a", dir("b"), "t1"),
      WatchedWorkspace::create("ws-other", dir("c") / "x", "t2"),
      WatchedWorkspace::create("ws-unknown", dir("c") / "y", std::nullopt),
  });
  keshd::testing::LogCapture logs;
  apply({.installed = 1, .removed = 0}, cloud_, registry);
  EXPECT_EQ(recorded(), (std::vector<std::pair<std::string, std::string>>{{"ws-a", dir("b").string()},
                                                                          {"ws-c", dir("c").string()}}));
  EXPECT_EQ(logs.count("warning skipping refresh-watch workspaces with unknown team_id team_id=t1 "
                       "unknown_skipped=1"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("info team_skill_refresh_targets_resolved team_id=t1 cloud_count=2 runtime_count=1 "
                       "unknown_skipped=1 deduped_count=2 cloud_lookup_status=success"),
            1)
      << logs.text();
  // In ascending workspace id order.
  const std::string text = logs.text();
  // The cloud listed ws-c first, so this order comes from sorting the merged targets and not from
  // the answer.
  EXPECT_LT(text.find("team_skill_refresh_recorded team_id=t1 workspace_id=ws-a"),
            text.find("team_skill_refresh_recorded team_id=t1 workspace_id=ws-c"));
}

TEST_F(ApplyTeamSkillOutcomeTest, WithoutSourcesTheLookupIsUnavailableAndNothingIsFound) {
  keshd::testing::LogCapture logs;
  // Removals alone count as a change. A missing cloud is reported as unavailable, and with no
  // registry either, the run ends in a warning that no target was found.
  apply({.installed = 0, .removed = 2}, nullptr, nullptr);
  EXPECT_EQ(logs.count("info team_skill_refresh_targets_resolved team_id=t1 cloud_count=0 runtime_count=0 "
                       "unknown_skipped=0 deduped_count=0 cloud_lookup_status=unavailable"),
            1)
      << logs.text();
  EXPECT_EQ(logs.count("warning team skills changed but no trusted refresh targets were found team_id=t1 "
                       "cloud_lookup_status=unavailable"),
            1);
  EXPECT_TRUE(recorded().empty());
}

TEST_F(ApplyTeamSkillOutcomeTest, AFailedCloudListFallsBackToTheTeamsWatchedWorkspaces) {
  // Here a failed list does not end the fan-out: the registry's workspaces of the team are still
  // refreshed.
  cloud_->fail("get_workspaces_by_agent", keshd::backend::BackendError::auth("offline"));
  auto registry = std::make_shared<refresh::RefreshWatchRegistry>(
      std::vector<WatchedWorkspace>{WatchedWorkspace::create("ws-a", dir("a"), " t1 ")});
  keshd::testing::LogCapture logs;
  apply({.installed = 1, .removed = 0}, cloud_, registry);
  EXPECT_EQ(logs.count("warning team skills changed but cloud workspace list failed; using team-matched "
                       "runtime refresh targets team_id=t1"),
            1)
      << logs.text();
  EXPECT_EQ(recorded(), (std::vector<std::pair<std::string, std::string>>{{"ws-a", dir("a").string()}}));
}

TEST_F(ApplyTeamSkillOutcomeTest, WithoutACoordinatorNothingHappens) {
  // The outcome below has three installed skills, so only the missing coordinator can stop the
  // work, and it does so before the cloud is asked.
  coordinator_ = nullptr;
  keshd::testing::run_awaitable(apply_team_skill_outcome(layout_, "t1", {.installed = 3, .removed = 0}, cloud_,
                                                         nullptr, nullptr));
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST(MergeRefreshTargets, OneEntryPerIdSortedByIdTheSecondListWinning) {
  // Ids are compared byte by byte, so B and b are two workspaces and B sorts before a. The four
  // entries share one id, b, which leaves three, and b takes its path from the second list.
  const auto merged = merge_refresh_targets(
      {WatchedWorkspace::create("b", "/cloud/b", "t"), WatchedWorkspace::create("a", "/cloud/a", "t")},
      {WatchedWorkspace::create("b", "/watch/b", "t"), WatchedWorkspace::create("B", "/watch/B", "t")});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].workspace_id, "B");
  EXPECT_EQ(merged[1].workspace_id, "a");
  EXPECT_EQ(merged[2].workspace_path, fs::path("/watch/b"));
}

}  // namespace
}  // namespace keshd::runtime::team_skills
