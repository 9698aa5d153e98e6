/*
 * Checks how a workspace is found by its id, by a folder and as an agent's default, with
 * FakeBackend as the cloud and a temporary home as the disk. The resolver's cache is the shared
 * state: resolve and the team listing fill it, id_for_path and identity_from_cache read it without
 * the cloud, and invalidate makes the next path lookup list the team again. When several
 * workspaces claim a folder, the local agent's claim decides if it is unique. The calls recorded
 * by the backend show whether an answer came from the cache.
 */
#include "workspace/resolver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::workspace::resolver {
namespace {

namespace fs = std::filesystem;
using keshd::testing::FakeBackend;
using keshd::testing::run_awaitable;
using testing::LogCapture;

using Calls = std::vector<std::string>;
using Identity = std::optional<WorkspaceIdentity>;

// The fixture is built anew for each test, so the cache starts empty and the call log holds just
// that test's calls.
class WorkspaceResolverTest : public ::testing::Test {
 protected:
  quorval::testing::TempHome temp_;
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  // Built from temp_ and cloud_, so it must stay declared after both. It shares cloud_ with the
  // test, which can therefore change rows, actor or failures after the resolver exists.
  WorkspaceResolver resolver_{Layout(temp_.keshd_home()), cloud_};
  fs::path w_ = temp_.home() / "w";

  // "src" and ".worktreesX" exist on disk so that a refusal of them comes from the ownership rule
  // and not from a missing folder.
  void SetUp() override {
    cloud_->team = "t1";
    cloud_->actor = "me";
    fs::create_directories(w_ / ".worktrees/feat/x");
    fs::create_directories(w_ / "src");
    fs::create_directories(temp_.home() / "w/.worktreesX");
  }

  static WorkspaceRow row(std::string id, std::optional<std::string> path, std::string team = "t1",
                          std::optional<std::string> agent = std::nullopt, bool archived = false) {
    return WorkspaceRow{std::move(id), std::move(team), std::move(path), std::move(agent), archived};
  }

  // Turns an error into a test failure plus nullopt, so a test that expects an error has to call
  // the resolver directly.
  Identity for_path(const fs::path& path, std::optional<std::string> team = "t1") {
    auto result = run_awaitable(resolver_.resolve_identity_for_path(path, std::move(team)));
    EXPECT_TRUE(result) << (result ? "" : result.error().message());
    return result ? *result : std::nullopt;
  }
  std::string describe(const fs::path& path, std::optional<std::string> team = "t1") {
    return run_awaitable(resolver_.describe_unresolved_path(path, std::move(team)));
  }
  // This call has no error result: whatever goes wrong shows up as a fallback or as nullopt.
  Identity default_workspace(std::string agent = "me", std::optional<std::string> team = "t1") {
    return run_awaitable(resolver_.resolve_default_workspace(std::move(agent), std::move(team)));
  }
  static WorkspaceIdentity identity(std::string id, const fs::path& root,
                                    std::optional<std::string> team = "t1") {
    return WorkspaceIdentity{std::move(id), root, std::move(team)};
  }
};

// ---- resolve ---------------------------------------------------------------------

TEST_F(WorkspaceResolverTest, ResolveAsksTheCloudOnceThenServesTheCache) {
  cloud_->add_row(row("w1", w_.string(), "t1", "me"));
  auto first = run_awaitable(resolver_.resolve("w1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->root, w_);
  EXPECT_EQ(first->team_id, "t1");
  EXPECT_EQ(first->agent_id, "me");
  ASSERT_TRUE(run_awaitable(resolver_.resolve("w1")));
  // One entry after two resolves: the second was answered from the cache.
  EXPECT_EQ(cloud_->calls(), Calls{"get_workspaces_by_ids:w1"});
}

TEST_F(WorkspaceResolverTest, ResolveErrorsCarryTheIdentifier) {
  // A row that exists but lacks a path gives a different error from an unknown id. Null and the
  // empty string both count as no path, but three spaces do not.
  cloud_->add_row(row("no-path", std::nullopt));
  cloud_->add_row(row("empty-path", ""));
  cloud_->add_row(row("spaces", "   "));
  cloud_->add_row(row("old", w_.string(), "t1", std::nullopt, true));

  EXPECT_EQ(run_awaitable(resolver_.resolve("ghost")).error().message(), "workspace ghost not found");
  EXPECT_EQ(run_awaitable(resolver_.resolve("no-path")).error().message(), "workspace no-path has no path");
  EXPECT_EQ(run_awaitable(resolver_.resolve("empty-path")).error().debug_string(),
            "PathMissing(\"empty-path\")");
  // A path of spaces is taken as it is; an archived row is returned with its flag.
  EXPECT_EQ(run_awaitable(resolver_.resolve("spaces"))->root, fs::path("   "));
  EXPECT_TRUE(run_awaitable(resolver_.resolve("old"))->archived);

  // "other" has not been resolved before, so no cached workspace can answer and the backend's
  // failure comes through.
  cloud_->fail_ids = backend::BackendError::provider("cloud_api", "boom", "down");
  EXPECT_EQ(run_awaitable(resolver_.resolve("other")).error().message(),
            "backend error: cloud_api provider error: Some(\"boom\"): down");
}

TEST_F(WorkspaceResolverTest, BlankAgentIdIsNoAgent) {
  // The root is passed apart from the row. The empty team and the blank agent both become nullopt,
  // so later code has one form of "none" to test.
  auto workspace = ResolvedWorkspace::from_row("/r", row("w1", "/r", "", "  "));
  EXPECT_EQ(workspace.agent_id, std::nullopt);
  EXPECT_EQ(workspace.team_id, std::nullopt);
  // The actor is read at each call and trimmed, so a change made after the resolver was built is
  // seen.
  cloud_->actor = "  me \n";
  EXPECT_EQ(resolver_.local_agent(), "me");
  cloud_->actor = " ";
  EXPECT_EQ(resolver_.local_agent(), std::nullopt);
}

// ---- resolving paths -------------------------------------------------------------

TEST_F(WorkspaceResolverTest, TeamRowsAreListedOncePerGeneration) {
  cloud_->add_row(row("w1", w_.string()));
  EXPECT_EQ(for_path(w_), identity("w1", w_));
  // A miss does not cause a second listing: once the team's rows are loaded, the cache also
  // answers for folders that nobody owns.
  EXPECT_EQ(for_path(w_ / "src"), std::nullopt);
  EXPECT_EQ(cloud_->calls(), Calls{"get_workspaces_by_team:t1"});

  // Starts a new generation, so the team's earlier listing no longer counts and the next lookup
  // asks the cloud again.
  run_awaitable(resolver_.invalidate());
  EXPECT_EQ(for_path(w_), identity("w1", w_));
  EXPECT_EQ(cloud_->calls(), (Calls{"get_workspaces_by_team:t1", "get_workspaces_by_team:t1"}));
}

TEST_F(WorkspaceResolverTest, NoOrBlankTeamAsksNoCloud) {
  cloud_->add_row(row("w1", w_.string()));
  EXPECT_EQ(for_path(w_, std::nullopt), std::nullopt);
  EXPECT_EQ(for_path(w_, "  "), std::nullopt);
  EXPECT_TRUE(cloud_->calls().empty());

  // A blank team still selects: it matches only workspaces without a team.
  cloud_->add_row(row("teamless", w_.string(), ""));
  // Resolving by id puts this row into the cache, where the blank-team lookup below finds it
  // without a team listing.
  ASSERT_TRUE(run_awaitable(resolver_.resolve("teamless")));
  EXPECT_EQ(for_path(w_, "  "), identity("teamless", w_, std::nullopt));
}

TEST_F(WorkspaceResolverTest, InvalidateDuringAListingDropsItsRowsAndListsAgain) {
  cloud_->add_row(row("stale", w_.string()));
  // Runs while a listing is in flight: it swaps the team's rows and then invalidates. The listing
  // began under the old generation, so its rows must be dropped, or "stale" would live on in the
  // cache that was just reset.
  cloud_->during_team_listing = [this]() -> boost::asio::awaitable<void> {
    cloud_->team_rows["t1"] = {row("fresh", (w_ / ".worktrees/feat").string())};
    co_await resolver_.invalidate();
  };
  EXPECT_EQ(for_path(w_ / ".worktrees/feat"), identity("fresh", w_ / ".worktrees/feat"));
  EXPECT_EQ(cloud_->calls(), (Calls{"get_workspaces_by_team:t1", "get_workspaces_by_team:t1"}));
  // Only the second listing was stored.
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_)), std::nullopt);
  // The dropped row had w_ as its root. Now nobody owns w_, and the call count stays at 2 because
  // the second listing serves this lookup.
  EXPECT_EQ(for_path(w_), std::nullopt);
  EXPECT_EQ(cloud_->calls().size(), 2u);
}

TEST_F(WorkspaceResolverTest, PublishRefusesRowsOfAnOlderGeneration) {
  const std::vector<WorkspaceRow> rows{row("w1", "  " + w_.string() + "  "), row("blank", " ")};
  // The number must match the resolver's current generation, which is 0 for a new one. Rows marked
  // 7 are refused as a whole, and the cache stays empty until the call with 0.
  EXPECT_FALSE(resolver_.publish_team_rows("t1", 7, rows));
  EXPECT_EQ(resolver_.identity_from_cache(w_, "t1"), std::nullopt);
  EXPECT_TRUE(resolver_.publish_team_rows("t1", 0, rows));
  // Roots are stored trimmed; a blank path is not stored.
  EXPECT_EQ(resolver_.identity_from_cache(w_, "t1"), identity("w1", w_));
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_)), "w1");
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(" ")), std::nullopt);
}

TEST_F(WorkspaceResolverTest, AWorkspaceOwnsItsRootAndItsWorktreesOnly) {
  cloud_->add_row(row("w1", w_.string()));
  struct Case {
    fs::path path;
    bool owned;
  };
  // Ownership covers the root itself and whatever is under its ".worktrees", not the rest of the
  // tree, so "src" has no owner. Paths are matched by component: "//./" at the end changes
  // nothing, while ".worktreesX" is another name despite the common beginning.
  const Case cases[] = {
      {w_, true},
      {w_ / ".worktrees", true},
      {w_ / ".worktrees/feat", true},
      {w_.string() + "//./", true},
      {w_ / "src", false},
      {w_.string() + "/.worktreesX", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(for_path(c.path), c.owned ? Identity(identity("w1", w_)) : std::nullopt);
  }
}

TEST_F(WorkspaceResolverTest, TheDeepestOwningRootWins) {
  // This folder is the root of "inner" and also a worktree of "outer", so both own it and the
  // deeper root is preferred.
  const fs::path feat = w_ / ".worktrees/feat";
  cloud_->add_row(row("outer", w_.string()));
  cloud_->add_row(row("inner", feat.string()));
  EXPECT_EQ(for_path(feat), identity("inner", feat));
  // One level further down only "outer" owns the path: "x" lies below the root of "inner" but not
  // in a ".worktrees" folder of it. Depth is compared among owners, not among all roots that
  // happen to contain the path.
  EXPECT_EQ(for_path(feat / "x"), identity("outer", w_));
}

TEST_F(WorkspaceResolverTest, SharedFolderNeedsAUniqueClaim) {
  struct Case {
    std::string local;
    std::optional<std::string> agent_a;
    std::optional<std::string> agent_b;
    std::optional<std::string> winner;
  };
  // Two rows share one folder, and one wins only if exactly one of them belongs to the local
  // agent. With "me" against none and "me", b wins; with "me" twice there is again no way to
  // choose.
  const Case cases[] = {
      {"", "me", "you", std::nullopt},   // no local agent
      {"me", "x", "y", std::nullopt},    // neither is ours
      {"me", "me", "me", std::nullopt},  // both are ours
      {"me", std::nullopt, std::nullopt, std::nullopt},
      {"me", "me", "you", "a"},
      {"me", std::nullopt, "me", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local + " a=" + c.agent_a.value_or("-") + " b=" + c.agent_b.value_or("-"));
    // Each case needs its own backend and resolver, since rows cached by an earlier case would
    // otherwise answer for this one.
    auto cloud = std::make_shared<FakeBackend>();
    cloud->actor = c.local;
    cloud->add_row(row("a", w_.string(), "t1", c.agent_a));
    // The slash makes the root texts differ, yet both rows must count as claims on the same
    // folder.
    cloud->add_row(row("b", w_.string() + "/", "t1", c.agent_b));
    WorkspaceResolver resolver(Layout(temp_.keshd_home()), cloud);
    auto found = run_awaitable(resolver.resolve_identity_for_path(w_, "t1"));
    ASSERT_TRUE(found);
    // Two layers: found tells whether the lookup worked, and the optional inside it whether an
    // owner was picked.
    EXPECT_EQ(found->has_value() ? std::optional<std::string>((*found)->workspace_id) : std::nullopt,
              c.winner);
  }
}

TEST_F(WorkspaceResolverTest, ASingleWorkspaceWinsWhoeverRegisteredIt) {
  // The agent matters only to settle a tie. A lone claim wins although the local agent is "me".
  cloud_->add_row(row("theirs", w_.string(), "t1", "someone-else"));
  EXPECT_EQ(for_path(w_), identity("theirs", w_));
}

TEST_F(WorkspaceResolverTest, ArchivedWorkspacesAreNeverSelectedOrListed) {
  // This is the one row for the folder, so the archived flag explains every empty answer below.
  // Resolving the same kind of row by id still works, as shown earlier.
  cloud_->add_row(row("old", w_.string(), "t1", std::nullopt, true));
  EXPECT_EQ(for_path(w_), std::nullopt);
  EXPECT_EQ(describe(w_), "no registered workspace owns " + w_.string());
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_)), std::nullopt);
}

TEST_F(WorkspaceResolverTest, MissingFolderMatchesOnlyByRootText) {
  const fs::path gone = temp_.home() / "gone";
  cloud_->add_row(row("g", gone.string() + "/"));
  // A missing folder has no canonical path, so the root and the path are compared as texts, by
  // component, and the trailing slash does not matter. The returned root keeps that slash.
  EXPECT_EQ(for_path(gone), identity("g", gone.string() + "/"));
  // Worktrees are not matched by text: without the folder on disk, just the root itself is owned.
  EXPECT_EQ(for_path(gone / ".worktrees/x"), std::nullopt);
}

TEST_F(WorkspaceResolverTest, OtherTeamsDoNotMatchButTeamlessOnesMatchEveryTeam) {
  cloud_->add_row(row("other", w_.string(), "t2"));
  // Brings the t2 row into the cache, so the lookup below has to reject it by team and does not
  // simply fail to see it.
  ASSERT_TRUE(run_awaitable(resolver_.resolve("other")));
  EXPECT_EQ(for_path(w_), std::nullopt);

  // A missing team on either side matches, and two named teams must be equal. The empty team in
  // the first row becomes nullopt in from_row.
  EXPECT_TRUE(team_matches(ResolvedWorkspace::from_row("/r", row("x", "/r", "")), "t1"));
  EXPECT_TRUE(team_matches(ResolvedWorkspace::from_row("/r", row("x", "/r", "t2")), std::nullopt));
  EXPECT_FALSE(team_matches(ResolvedWorkspace::from_row("/r", row("x", "/r", "t2")), "t1"));
}

TEST_F(WorkspaceResolverTest, BackendFailureOfATeamLoadIsAnError) {
  cloud_->fail_team_listing = backend::BackendError::auth("expired");
  auto result = run_awaitable(resolver_.resolve_identity_for_path(w_, "t1"));
  ASSERT_FALSE(result);
  // The failure is passed on and not turned into nullopt, so a caller can tell "no owner" from
  // "could not ask".
  EXPECT_EQ(result.error(), ResolveError::backend("auth error: expired"));
}

TEST_F(WorkspaceResolverTest, BeforeOnboardingEverythingResolvesToNothing) {
  auto cloud = FakeBackend::not_onboarded();
  WorkspaceResolver resolver(Layout(temp_.keshd_home()), cloud);
  EXPECT_EQ(resolver.local_agent(), std::nullopt);
  EXPECT_EQ(run_awaitable(resolver.resolve("w1")).error().kind(), ResolveError::Kind::Backend);
  // With a team the rows must be listed, and that fails here. Without one, as in the next check,
  // nothing is asked and the lookup succeeds with no owner.
  EXPECT_FALSE(run_awaitable(resolver.resolve_identity_for_path(w_, "t1")));
  EXPECT_EQ(*run_awaitable(resolver.resolve_identity_for_path(w_, std::nullopt)), std::nullopt);
  EXPECT_EQ(run_awaitable(resolver.resolve_default_workspace("", std::nullopt)), std::nullopt);
}

// ---- describing unresolved paths ---------------------------------------------

TEST_F(WorkspaceResolverTest, DescribeListsEveryClaimSorted) {
  cloud_->add_row(row("zeta", w_.string(), "t1", "me"));
  cloud_->add_row(row("alpha", w_.string() + "/", "t1", "you"));
  cloud_->add_row(row("mid", w_.string()));
  // "zeta" wins because it is the single claim by "me". The description below still names all
  // three claims, the winner included, sorted by id and not in row order.
  EXPECT_EQ(for_path(w_), identity("zeta", w_));
  EXPECT_EQ(
      describe(w_ / ".worktrees/feat"),
      (w_ / ".worktrees/feat").string() +
          " is claimed by several workspaces (alpha (agent you), mid, zeta (this agent)); archive or remove "
          "the duplicates");
  EXPECT_EQ(describe(w_ / "src"), "no registered workspace owns " + (w_ / "src").string());

  // With no local agent, none of the claims can be "this agent", so zeta's agent is named like the
  // others.
  cloud_->actor = "";
  EXPECT_EQ(describe(w_),
            w_.string() +
                " is claimed by several workspaces (alpha (agent you), mid, zeta (agent me)); archive "
                "or remove the duplicates");
}

TEST_F(WorkspaceResolverTest, DescribeOfAMissingFolderComparesTexts) {
  const fs::path gone = temp_.home() / "gone";
  cloud_->add_row(row("a", gone.string()));
  cloud_->add_row(row("b", gone.string() + "//"));
  // Both texts name the same missing folder once the extra slashes are ignored, and neither row
  // has an agent, so the lookup cannot choose between them.
  EXPECT_EQ(for_path(gone), std::nullopt);
  EXPECT_EQ(describe(gone),
            gone.string() + " is claimed by several workspaces (a, b); archive or remove the duplicates");
}

TEST_F(WorkspaceResolverTest, IdForPathComparesBytesWithoutTheCloud) {
  cloud_->add_row(row("w1", w_.string()));
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_)), std::nullopt);  // nothing cached yet
  for_path(w_);
  // The lookup above filled the cache as a side effect, which id_for_path does not do by itself.
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_)), "w1");
  // Exact text is required here: one more slash is a miss, although resolve_identity_for_path
  // would accept it.
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(w_.string() + "/")), std::nullopt);
}

TEST(WorkspaceResolverRules, RootOwnsPathCanonicallyOrByTextWhenMissing) {
  quorval::testing::TempHome temp;
  const fs::path w = temp.home() / "w";
  fs::create_directories(w / ".worktrees/feat");
  fs::create_directories(w / "src");
  // The root is given through a link and the path through the real folder, so the two match only
  // after both are made canonical.
  fs::create_directory_symlink(w, temp.home() / "link");
  EXPECT_TRUE(WorkspaceResolver::root_owns_path(temp.home() / "link", w / ".worktrees/feat"));
  EXPECT_FALSE(WorkspaceResolver::root_owns_path(w, w / "src"));
  EXPECT_TRUE(WorkspaceResolver::root_owns_path(temp.home() / "gone", temp.home() / "gone/"));
  EXPECT_FALSE(WorkspaceResolver::root_owns_path(temp.home() / "gone", temp.home() / "gone/.worktrees/x"));
}

TEST(WorkspaceResolverRules, PickUniqueClaim) {
  using C = Claim<std::string>;
  const std::optional<std::string> me = "me";
  // A claim pairs an agent with a value. A single one wins whatever its agent, even when there is
  // no local agent to compare with.
  EXPECT_EQ(pick_unique_claim(std::vector<C>{{"other", "a"}}, std::nullopt), "a");
  EXPECT_EQ(pick_unique_claim(std::vector<C>{}, me), std::nullopt);
  EXPECT_EQ(pick_unique_claim(std::vector<C>{{"me", "a"}, {"x", "b"}}, std::nullopt), std::nullopt);
  EXPECT_EQ(pick_unique_claim(std::vector<C>{{"x", "a"}, {"me", "b"}}, me), "b");
  EXPECT_EQ(pick_unique_claim(std::vector<C>{{"me", "a"}, {"me", "b"}}, me), std::nullopt);
  // Claims without an agent do not count as the local agent's, so two of them stay undecided.
  EXPECT_EQ(pick_unique_claim(std::vector<C>{{std::nullopt, "a"}, {std::nullopt, "b"}}, me), std::nullopt);
}

// The result holds the ids that lose a shared folder: all of its claimants, or all but the local
// agent's if that claim is unique. Rows are grouped by canonical path or by equal trimmed text.
// This is stricter than the path lookup for missing folders, where a trailing slash alone does not
// keep two roots apart.
TEST(WorkspaceResolverRules, ConflictingWorkspaceIds) {
  quorval::testing::TempHome temp;
  const std::string w = (temp.home() / "w").string();
  fs::create_directories(w);
  const std::string gone = (temp.home() / "gone").string();
  const auto r = [](std::string id, std::string path, std::optional<std::string> agent = std::nullopt) {
    return WorkspaceRow{std::move(id), "t1", std::move(path), std::move(agent), false};
  };
  using Ids = std::set<std::string>;

  // Through the canonical path when the folder exists.
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", w), r("b", w + "/")}, std::nullopt),
            (Ids{"a", "b"}));
  // Not through the texts of a missing folder that differ ...
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", gone), r("b", gone + "/")}, std::nullopt), Ids{});
  // ... but through equal texts even when it is missing.
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", gone), r("b", " " + gone)}, std::nullopt),
            (Ids{"a", "b"}));
  // The same row listed twice does not conflict with itself.
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", w), r("a", w)}, std::nullopt), Ids{});
  // The local agent's unique claim survives.
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", w, "me"), r("b", w, "you")}, "me"), Ids{"b"});
  // Archived and pathless rows take no part.
  auto archived = r("c", w);
  // Without this flag "c" would share the folder with "a", and both ids would be reported.
  archived.archived = true;
  EXPECT_EQ(conflicting_workspace_ids(std::vector{r("a", w), archived, r("d", "  ")}, std::nullopt), Ids{});
}

// ---- default workspace --------------------------------------------------------

TEST_F(WorkspaceResolverTest, DefaultWorkspaceIsTheAgentsOwnWhenItsFolderExists) {
  cloud_->add_row(row("first", w_.string()));
  cloud_->add_row(row("mine", (w_ / "src").string()));
  cloud_->defaults["me"] = backend::AgentDefaults{"me", std::nullopt, "mine"};
  EXPECT_EQ(default_workspace(), identity("mine", w_ / "src"));
  // The default is tried first, and since it works the team is not listed at all, although "first"
  // would be usable too.
  EXPECT_EQ(cloud_->calls(), (Calls{"get_agent_defaults:me", "get_workspaces_by_ids:mine"}));
}

TEST_F(WorkspaceResolverTest, DefaultWithAMissingFolderFallsBackSilently) {
  cloud_->add_row(row("first", w_.string()));
  // The default resolves by id, but its folder is not on disk. That is enough to fall back to the
  // team's rows, without the warning that an unknown id gives.
  cloud_->add_row(row("mine", (temp_.home() / "gone").string()));
  cloud_->defaults["me"] = backend::AgentDefaults{"me", std::nullopt, "mine"};
  LogCapture log;
  EXPECT_EQ(default_workspace(), identity("first", w_));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(WorkspaceResolverTest, UnknownDefaultIsLoggedBeforeTheFallback) {
  cloud_->add_row(row("first", w_.string()));
  cloud_->defaults["me"] = backend::AgentDefaults{"me", std::nullopt, "ghost"};
  // The capture has to exist before the lookup, as the warning is written during that call.
  LogCapture log;
  EXPECT_EQ(default_workspace(), identity("first", w_));
  // Exactly one line is expected. It carries the text of the resolve error and the id as a field,
  // so rewording that error changes this line too.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "warning agent default workspace could not be resolved; falling back to "
                             "team's first on-disk workspace: workspace ghost not found workspace_id=ghost"});
}

TEST_F(WorkspaceResolverTest, FallbackSkipsUnusableRowsInTheCloudsOrder) {
  fs::create_directories(temp_.keshd_home() / "teams/t1/workspace");
  fs::create_directories(temp_.home() / "shared");
  fs::create_directories(temp_.home() / "good");
  fs::create_directories(temp_.home() / "later");
  // The rows ahead of "good" are each unusable for a reason of their own: no path, blank path,
  // archived, a folder claimed twice, a folder in the daemon home, a folder that is missing.
  // "later" is usable as well, so picking "good" proves that the first usable row wins.
  cloud_->add_row(row("no-path", std::nullopt));
  cloud_->add_row(row("blank", "  "));
  cloud_->add_row(row("archived", w_.string(), "t1", std::nullopt, true));
  cloud_->add_row(row("dup-1", (temp_.home() / "shared").string()));
  cloud_->add_row(row("dup-2", (temp_.home() / "shared").string()));
  cloud_->add_row(row("home", (temp_.keshd_home() / "teams/t1/workspace").string()));
  cloud_->add_row(row("missing", (temp_.home() / "gone").string()));
  cloud_->add_row(row("good", " " + (temp_.home() / "good").string() + " "));
  cloud_->add_row(row("later", (temp_.home() / "later").string()));
  // "nobody" has no defaults entry, so the search goes straight to the team's rows. The padded
  // path of "good" comes back trimmed.
  EXPECT_EQ(default_workspace("nobody"), identity("good", temp_.home() / "good"));

  // Nothing is cached by the fallback.
  EXPECT_EQ(run_awaitable(resolver_.id_for_path(temp_.home() / "good")), std::nullopt);
}

TEST_F(WorkspaceResolverTest, FallbackGivesNothingWithoutTeamOrUsableRows) {
  cloud_->add_row(row("dup-1", w_.string()));
  cloud_->add_row(row("dup-2", w_.string()));
  // The two rows claim the same folder and neither has an agent, so both are in conflict and no
  // usable row is left.
  EXPECT_EQ(default_workspace("nobody"), std::nullopt);
  EXPECT_EQ(default_workspace("nobody", std::nullopt), std::nullopt);
  EXPECT_EQ(default_workspace("nobody", " "), std::nullopt);
  // A failed listing ends in nullopt as well, unlike the path lookup, which reports the error.
  cloud_->fail_team_listing = backend::BackendError::auth("x");
  EXPECT_EQ(default_workspace("nobody"), std::nullopt);
}

TEST_F(WorkspaceResolverTest, DefaultPathIsTheRegisteredRootText) {
  // The link leads to an existing folder, so the check on disk passes while the registered text
  // still differs from the real path.
  fs::create_directory_symlink(w_, temp_.home() / "via-link");
  cloud_->add_row(row("w1", "  " + (temp_.home() / "via-link").string() + "  "));
  cloud_->defaults["me"] = backend::AgentDefaults{"me", std::nullopt, "w1"};
  // Trimmed, but not canonical: the link stays as registered.
  EXPECT_EQ(run_awaitable(resolve_default_workspace_path(resolver_, "me", "t1")),
            (temp_.home() / "via-link").string());
}

}  // namespace
}  // namespace keshd::workspace::resolver
