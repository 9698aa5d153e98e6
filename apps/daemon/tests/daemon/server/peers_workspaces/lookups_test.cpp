/*
 * Runs the workspace lookups against real folders in a temporary home and a fake cloud: the list
 * of a team's workspaces, the default workspace for a publish, and the workspace of a collab
 * session. The lookups and the resolver share one fake backend, so a row added there is seen by
 * both. The resolver also keeps a cache of rows, so a test that expects an id from it has to prime
 * the cache first, and has to invalidate it after taking the rows away.
 */
#include "daemon/server/peers_workspaces/lookups.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::peers_workspaces {
namespace {

namespace fs = std::filesystem;
using backend::BackendError;
using backend::records::WorkspaceRow;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;

class WorkspaceLookups : public ::testing::Test {
 protected:
  // The folder inside the daemon home is created too, so that when the list leaves it out, its
  // location is the reason and not a missing folder.
  void SetUp() override {
    cloud_->team = "t1";
    cloud_->actor = "agent-1";
    fs::create_directories(a_);
    fs::create_directories(b_);
    fs::create_directories(home_.keshd_home() / "inner");
  }
  static WorkspaceRow row(std::string id, std::optional<std::string> path, bool archived = false) {
    return WorkspaceRow{std::move(id), "t1", std::move(path), "agent-1", archived};
  }
  PublishDefault publish() {
    return run_awaitable(resolve_default_workspace_for_publish(*cloud_, resolver_, "agent-1", "t1"));
  }
  // Loads the team's rows into the resolver's cache.
  void prime_cache() { ASSERT_TRUE(run_awaitable(resolver_.resolve_identity_for_path(b_, "t1"))); }
  std::optional<std::string> collab(std::string session) {
    return run_awaitable(
        resolve_collab_workspace_id(*cloud_, resolver_, "agent-1", "t1", std::move(session)));
  }

  quorval::testing::TempHome home_;
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  // Built from home_ and cloud_, so it has to stay declared after both; members are initialised in
  // declaration order.
  workspace::resolver::WorkspaceResolver resolver_{Layout(home_.keshd_home()), cloud_};
  fs::path a_ = home_.home() / "a";
  fs::path b_ = home_.home() / "b";
};

TEST_F(WorkspaceLookups, CloudListKeepsListableRowsInTheCloudsOrder) {
  // Four of the six rows must go: one archived although its folder exists, one without a path, one
  // whose folder is missing and one inside the daemon home. Having w-b before w-a shows that the
  // result is not sorted by id or path, and the spaces around the first path must be trimmed.
  cloud_->answer("get_workspaces_by_agent",
                 std::vector<WorkspaceRow>{
                     row("w-b", " " + b_.string() + " "), row("w-arch", a_.string(), true),
                     row("w-none", std::nullopt), row("w-gone", (home_.home() / "x").string()),
                     row("w-home", (home_.keshd_home() / "inner").string()), row("w-a", a_.string())});
  auto list = run_awaitable(cloud_workspace_list(Layout(home_.keshd_home()), *cloud_));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (kesh::WorkspaceInfo{.workspace_id = "w-b", .path = b_.string(), .display_name = "b"}));
  EXPECT_EQ(list[1], (kesh::WorkspaceInfo{.workspace_id = "w-a", .path = a_.string(), .display_name = "a"}));
  EXPECT_EQ(cloud_->calls(), std::vector<std::string>{"get_workspaces_by_agent:t1;agent-1"});
}

TEST_F(WorkspaceLookups, CloudListIsEmptyWithoutTeamOrOnFailure) {
  LogCapture logs;
  // A failed listing gives an empty list and one log line; the caller sees no error.
  cloud_->fail("get_workspaces_by_agent", BackendError::not_found("boom"));
  EXPECT_TRUE(run_awaitable(cloud_workspace_list(Layout(home_.keshd_home()), *cloud_)).empty());
  EXPECT_EQ(logs.count("cloud_workspace_list: get_workspaces_by_agent failed: " +
                       BackendError::not_found("boom").message()),
            1);
  // A team of blanks counts as no team. The recorded calls are cleared first, so the check below
  // covers this second run alone and shows that the cloud is not even asked.
  cloud_->team = "  ";
  cloud_->clear_calls();
  EXPECT_TRUE(run_awaitable(cloud_workspace_list(Layout(home_.keshd_home()), *cloud_)).empty());
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(WorkspaceLookups, PublishDefaultIsTheCloudsDefaultWhenItResolves) {
  // Both sides carry stray spaces: the default " w-a " still has to match row w-a, and the path
  // comes back trimmed.
  cloud_->add_row(row("w-a", a_.string() + " "));
  cloud_->defaults["agent-1"] =
      backend::AgentDefaults{.agent_id = "agent-1", .default_workspace_id = " w-a "};
  EXPECT_EQ(publish(), (PublishDefault{.workspace_id = "w-a", .path = a_.string()}));
}

TEST_F(WorkspaceLookups, UnresolvableCloudDefaultKeepsItsIdAndTakesTheResolverDefaultsRoot) {
  // The only row is w-b, so the default w-gone has no path of its own. Id and path then come from
  // different sources: w-gone from the cloud, folder b from the resolver.
  cloud_->add_row(row("w-b", b_.string()));
  cloud_->defaults["agent-1"] =
      backend::AgentDefaults{.agent_id = "agent-1", .default_workspace_id = "w-gone"};
  EXPECT_EQ(publish(), (PublishDefault{.workspace_id = "w-gone", .path = b_.string()}));
}

TEST_F(WorkspaceLookups, WithoutCloudDefaultTheResolverGivesThePathAndTheCachedId) {
  cloud_->add_row(row("w-b", b_.string()));
  // The id comes from the resolver's cache only.
  EXPECT_EQ(publish(), (PublishDefault{.workspace_id = "", .path = b_.string()}));
  prime_cache();
  EXPECT_EQ(publish(), (PublishDefault{.workspace_id = "w-b", .path = b_.string()}));
  // The rows and the resolver's cached copy both have to go before nothing is left to offer. The
  // result is then an empty PublishDefault, not an error.
  cloud_->team_rows.clear();
  run_awaitable(resolver_.invalidate());
  EXPECT_EQ(publish(), PublishDefault{});
}

TEST_F(WorkspaceLookups, CollabWorkspaceIsTheSessionsElseThePublishDefaultSilently) {
  cloud_->add_row(row("w-b", b_.string()));
  // The fallback takes its id from the cache, so without this step it would have no w-b to return.
  prime_cache();
  cloud_->answer("fetch_session_workspace", std::optional<std::string>("w-s"));
  EXPECT_EQ(collab("s1"), "w-s");
  // Capturing starts only here, so the check for silence covers the three fallbacks: no workspace,
  // a blank one and a failed fetch.
  LogCapture logs;
  for (auto answer : {std::optional<std::string>(), std::optional<std::string>("  ")}) {
    cloud_->answer("fetch_session_workspace", answer);
    EXPECT_EQ(collab("s1"), "w-b");
  }
  cloud_->fail("fetch_session_workspace", BackendError::not_found("no session"));
  EXPECT_EQ(collab("s1"), "w-b");
  EXPECT_TRUE(logs.lines().empty()) << logs.text();
  cloud_->team_rows.clear();
  run_awaitable(resolver_.invalidate());
  // With no session workspace and no default, the answer is nullopt and not an empty string.
  EXPECT_EQ(collab("s1"), std::nullopt);
}

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces
