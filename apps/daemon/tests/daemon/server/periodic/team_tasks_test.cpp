// The start-up's team tasks over their real neighbours: a resolver writing
// the real team cloud caches, the server's reconciler, a real refresh
// coordinator and the in-memory cloud.

#include "daemon/server/periodic/team_tasks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "backend/records/workspace.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"

namespace keshd::daemon::server::periodic {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using backend::JsonValue;
using backend::records::TeamEnvSecretRow;
using backend::records::TeamSkillRow;
using backend::records::WorkspaceRow;

// Holds the cloud answers for team t1, so that a reconcile has one MCP server to store, no env
// secrets, no skills and one workspace to mark.
class TeamTasksTest : public ::testing::Test {
 protected:
  // Members with default initialisers, workdir_ and cloud_ among them, are ready before this body
  // runs, which is why it can create the directory and load answers.
  TeamTasksTest() : layout_(home_.keshd_home()) {
    fs::create_directories(workdir_);
    cloud_->actor = "agent-1";
    cloud_->answer<JsonValue>("team_mcp_config", JsonValue{{"mcpServers", JsonValue{{"docs", {{"url", "u"}}}}}});
    cloud_->answer<std::vector<TeamEnvSecretRow>>("team_env_secrets", {});
    cloud_->answer<std::vector<TeamSkillRow>>("team_skills", {});
    // The row's agent equals the actor set above and its path is the directory just created, so
    // the lookup for t1 and agent-1 yields a workspace that exists.
    cloud_->answer<std::vector<WorkspaceRow>>(
        "get_workspaces_by_agent", {WorkspaceRow{"ws-1", "t1", workdir_.string(), "agent-1", false}});
  }

  // Each call makes a new skill reconciler, while the layout, cloud and coordinator come from the
  // fixture, so a test can inspect what the tasks did.
  TeamTaskServices services() {
    return TeamTaskServices{
        .layout = layout_,
        .backend = cloud_,
        .team_skills = std::make_shared<runtime::team_skills::TeamSkillReconciler>(cloud_),
        .coordinator = coordinator_,
        .registry = nullptr,
    };
  }

  // Counts by prefix, so a name may carry arguments, as in team_skills:t1, and would also match a
  // longer team id such as t10. The local variable keeps both iterators on one container.
  std::size_t calls_of(std::string_view name) {
    const auto calls = cloud_->calls();
    return static_cast<std::size_t>(std::count_if(
        calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(name); }));
  }

  quorval::testing::TempHome home_;
  Layout layout_;
  fs::path workdir_ = home_.home() / "work";
  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> coordinator_ =
      runtime::refresh::RuntimeRefreshCoordinator::create();
};

TEST_F(TeamTasksTest, NoConfiguredTeamMeansNoTask) {
  EXPECT_FALSE(team_tasks(std::nullopt, services()));
  EXPECT_FALSE(team_tasks(std::string("  "), services()));
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(TeamTasksTest, TheTasksReconcileTheTrimmedTeamAndApplyTheOutcome) {
  auto tasks = team_tasks(std::string(" t1 "), services());
  ASSERT_TRUE(tasks);
  asio::io_context io;
  auto cloud_config = keshd::testing::spawn(io, std::move(tasks->cloud_config));
  auto skills = keshd::testing::spawn(io, std::move(tasks->skills));
  // Waits until the skills have run twice and the workspace lookup has happened, so the counts
  // below are not read halfway through the start-up work.
  ASSERT_TRUE(keshd::testing::drive_until(io, [&] { return calls_of("team_skills:t1") == 2 &&
                                                           calls_of("get_workspaces_by_agent:t1;agent-1") == 1; }));
  // A stopped io_context returns from poll at once without running handlers, so it is restarted
  // first.
  io.restart();
  io.poll();  // what is ready besides the two timers

  // The first tick follows the reconcile at once and is skipped inside the minute.
  EXPECT_EQ(calls_of("team_mcp_config:t1"), 1u);
  EXPECT_EQ(calls_of("team_env_secrets:t1"), 1u);
  EXPECT_EQ(calls_of("team_skills:t1"), 2u);
  EXPECT_FALSE(cloud_config->done());
  EXPECT_FALSE(skills->done());

  EXPECT_TRUE(fs::exists(layout_.team_cloud_dir("t1") / "mcp.json"));
  auto pending = keshd::testing::drive(io, keshd::testing::spawn(io, coordinator_->pending_workspace_states()));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].workspace_id, "ws-1");
  // Secrets and skills were answered with empty lists, and the MCP config is the one change left
  // to report.
  EXPECT_EQ(pending[0].change_kinds,
            (std::set<runtime::refresh::RefreshChangeKind>{runtime::refresh::RefreshChangeKind::Mcp}));
}

}  // namespace
}  // namespace keshd::daemon::server::periodic
