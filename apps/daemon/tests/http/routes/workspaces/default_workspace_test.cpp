/*
 * Runs get_default_workspace against a fake backend and a throw-away home. The tests pin the order
 * of its steps: the scope check comes first, then the agent's defaults, then the row of the
 * workspace they name, and the team's workspaces only when that folder cannot be used. The fake
 * records its calls, so the tests check which steps ran as well as the path that came back.
 */
#include "http/routes/workspaces/default_workspace.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fake_backend.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::http::workspaces {
namespace {

namespace fs = std::filesystem;
using backend::records::WorkspaceRow;
using keshd::testing::FakeBackend;
using keshd::testing::run_awaitable;

using Scopes = std::vector<std::string>;

class DefaultWorkspaceTest : public ::testing::Test {
 protected:
  // Declared before the two paths because their initializers call temp_.home(), and members are
  // initialized in declaration order.
  quorval::testing::TempHome temp_;
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  fs::path mine_ = temp_.home() / "mine";
  fs::path first_ = temp_.home() / "first";

  void SetUp() override {
    cloud_->team = "t1";
    cloud_->actor = "agent-1";
    // Only first_ is created here; mine_ stays absent, so a test that wants the agent's default to
    // be answered must create it itself.
    fs::create_directories(first_);
    cloud_->add_row(WorkspaceRow{"first", "t1", first_.string(), std::nullopt, false});
    // The two spaces on either side of the path let a test tell a trimmed answer from the raw row.
    cloud_->add_row(WorkspaceRow{"mine", "t1", "  " + mine_.string() + "  ", "agent-1", false});
    cloud_->defaults["agent-1"] = backend::AgentDefaults{"agent-1", std::nullopt, "mine"};
  }

  std::expected<DefaultWorkspaceResponse, MissingScope> call(Scopes scopes,
                                                             std::shared_ptr<backend::Backend> backend) {
    return run_awaitable(
        get_default_workspace(Layout(temp_.keshd_home()), std::move(scopes), std::move(backend)));
  }
  // A refused call also yields nullopt, but EXPECT_TRUE has then already failed the test, so it
  // cannot pass for a null path.
  std::optional<std::string> path_of(std::shared_ptr<backend::Backend> backend) {
    auto answer = call({"workspace:read"}, std::move(backend));
    EXPECT_TRUE(answer);
    return answer ? answer->path : std::nullopt;
  }
};

TEST_F(DefaultWorkspaceTest, CallerWithoutTheScopeIsRefusedBeforeAnyCloudCall) {
  // No scope, the wrong action, a different case and a trailing space: each near miss must count
  // as missing.
  for (const Scopes& scopes :
       {Scopes{}, Scopes{"workspace:write"}, Scopes{"Workspace:read"}, Scopes{"workspace:read "}}) {
    auto answer = call(scopes, cloud_);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().detail(), "missing required scope: workspace:read");
    EXPECT_EQ(MissingScope::kStatus, 403);
    EXPECT_EQ(MissingScope::kCode, "forbidden");
  }
  // The fake is shared by all four rounds, so one check after the loop covers them all.
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(DefaultWorkspaceTest, WithoutABackendThePathIsNull) {
  auto answer = call({"sessions:read", "workspace:read"}, nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->to_json(), R"({"path":null})");
}

TEST_F(DefaultWorkspaceTest, TheAgentsDefaultFolderIsAnsweredAsRegisteredButTrimmed) {
  fs::create_directories(mine_);
  auto answer = call({"workspace:read"}, cloud_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->path, mine_.string());
  EXPECT_EQ(answer->to_json(), "{\"path\":\"" + mine_.string() + "\"}");
}

TEST_F(DefaultWorkspaceTest, AMissingDefaultFolderFallsBackToTheTeamsFirstWorkspace) {
  EXPECT_EQ(path_of(cloud_), first_.string());
  // With first_ gone as well, neither row has an existing folder and the path becomes null.
  fs::remove(first_);
  EXPECT_EQ(path_of(cloud_), std::nullopt);
}

TEST_F(DefaultWorkspaceTest, NothingIsCachedBetweenRequests) {
  fs::create_directories(mine_);
  path_of(cloud_);
  // A copy, so clearing the fake's record on the next line leaves it intact for the comparison.
  const auto once = cloud_->calls();
  cloud_->clear_calls();
  path_of(cloud_);
  EXPECT_EQ(cloud_->calls(), once);
  EXPECT_EQ(once, (std::vector<std::string>{"get_agent_defaults:agent-1", "get_workspaces_by_ids:mine"}));
}

TEST_F(DefaultWorkspaceTest, CloudFailuresAndABlankTeamEndInANullPath) {
  auto not_onboarded = FakeBackend::not_onboarded();
  EXPECT_EQ(path_of(not_onboarded), std::nullopt);

  // Since mine_ does not exist here, the lookup gets past the agent's default and reaches the
  // team, where a name of spaces counts as none.
  cloud_->team = "  ";
  EXPECT_EQ(path_of(cloud_), std::nullopt);
  EXPECT_EQ(cloud_->calls().back(), "get_workspaces_by_ids:mine");  // no team listing without a team
}

TEST(RequireScope, MatchesExactly) {
  const Scopes granted{"workspace:read", "sessions:write"};
  EXPECT_TRUE(require_scope(granted, "workspace:read"));
  EXPECT_TRUE(require_scope(granted, "sessions:write"));
  // The error carries the scope that was asked for, not those that were granted.
  EXPECT_EQ(require_scope(granted, "sessions:read").error(), MissingScope{"sessions:read"});
}

}  // namespace
}  // namespace keshd::http::workspaces
