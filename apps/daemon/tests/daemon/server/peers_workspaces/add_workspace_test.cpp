#include "daemon/server/peers_workspaces/add_workspace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::peers_workspaces {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using backend::BackendError;
using backend::records::WorkspaceRow;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::run_awaitable;
using std::chrono::seconds;

// Holds the state that the adds of one test share. Tests change the fields before calling add(),
// which builds a fresh context and fresh neighbours from them each time.
class AddWorkspace : public ::testing::Test {
 protected:
  // The order matters: fs::canonical needs an existing directory, and upsert_answers copies
  // canonical_ into the row, so the path must be resolved first.
  void SetUp() override {
    cloud_->team = "t1";
    cloud_->actor = "agent-1";
    fs::create_directories(project_);
    canonical_ = fs::canonical(project_).string();
    upsert_answers("ws-1", "t1");
    cloud_->succeed("set_agent_default_workspace");
  }

  // Scripts the row that the cloud returns for an upsert. The team in the row is separate from
  // cloud_->team, so tests can make the two differ or leave either one empty.
  void upsert_answers(std::string id, std::string team) {
    cloud_->answer("upsert_workspace",
                   WorkspaceRow{std::move(id), std::move(team), canonical_, "agent-1", false});
  }

  // The callbacks capture the fixture and read auto_sync_, sync_result_ and prepare_error_ when
  // they run. with_watch_ is read here instead, while the set is being built; when it is false,
  // upsert_watch stays unset and the add must do without it.
  WorkspaceAddNeighbours neighbours() {
    WorkspaceAddNeighbours n;
    n.materialize_team_link = [this](const std::string& team, const fs::path& path) {
      events_.push_back("link " + team + " " + path.string());
    };
    n.team_share_auto_sync_enabled = [this] { return auto_sync_; };
    n.sync_team = [this](std::string team) -> asio::awaitable<std::expected<TeamSyncEnd, std::string>> {
      events_.push_back("sync " + team);
      co_return sync_result_;
    };
    if (with_watch_)
      n.upsert_watch = [this](WatchedWorkspace watched) -> asio::awaitable<void> {
        events_.push_back("watch " + watched.workspace_id + " " + watched.workspace_path.string() + " " +
                          watched.team_id.value_or(""));
        co_return;
      };
    n.prepare_workspace = [this](const fs::path& path) -> std::expected<void, std::string> {
      // The event is noted before the error is returned, so a failed prepare still appears in
      // events_.
      events_.push_back("prepare " + path.string());
      if (prepare_error_) return std::unexpected(*prepare_error_);
      return {};
    };
    n.kick_prewarm = [this](std::string worktree, std::string id) -> asio::awaitable<void> {
      events_.push_back("prewarm " + worktree + " " + id);
      co_return;
    };
    return n;
  }

  // Runs one add to its end. Tests look for the sync event and its log line straight after this
  // returns, so they rely on the detached sync having run by then as well.
  WorkspaceAddOutcome add(const std::string& path) {
    WorkspaceAddContext context{.layout = Layout(home_.keshd_home()),
                                .backend = cloud_,
                                .resolver = resolver_,
                                .recent = recent_,
                                .neighbours = neighbours(),
                                .now = [this] { return now_; }};
    return run_awaitable(apply_add_workspace(context, path));
  }

  // The fake records a call as its name alone or as "name:arguments". Matching the colon too keeps
  // a longer call name with the same beginning from being counted.
  int calls_named(const std::string& name) const {
    auto calls = cloud_->calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call == name || call.starts_with(name + ":");
    }));
  }

  // The steps of a full add, with the sync at index 1; one test removes it by that position.
  std::vector<std::string> full_add_events() const {
    return {"link t1 " + canonical_, "sync t1", "watch ws-1 " + canonical_ + " t1", "prepare " + canonical_,
            "prewarm " + canonical_ + " ws-1"};
  }

  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Members are initialised in the order declared: home_ must come before resolver_ and project_,
  // and cloud_ before resolver_, because their initialisers use them.
  quorval::testing::TempHome home_;
  std::shared_ptr<FakeBackend> cloud_ = std::make_shared<FakeBackend>();
  std::shared_ptr<workspace::resolver::WorkspaceResolver> resolver_ =
      std::make_shared<workspace::resolver::WorkspaceResolver>(Layout(home_.keshd_home()), cloud_);
  RecentWorkspaceAdds recent_;
  // Time moves only when a test adds to it, so ages such as 100 or 120 seconds are exact.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(seconds(50'000));
  fs::path project_ = home_.home() / "projects" / "alpha";
  std::string canonical_;
  std::vector<std::string> events_;
  bool auto_sync_ = true;
  bool with_watch_ = true;
  std::expected<TeamSyncEnd, std::string> sync_result_ = TeamSyncEnd::Complete;
  std::optional<std::string> prepare_error_;
};

TEST_F(AddWorkspace, FullAddRecordsLinksSyncsWatchesPreparesAndPrewarms) {
  LogCapture logs;
  WorkspaceAddOutcome outcome = add(project_.string());
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.error, "");
  ASSERT_TRUE(outcome.workspace);
  EXPECT_EQ(outcome.workspace->workspace_id, "ws-1");
  EXPECT_EQ(outcome.workspace->path, canonical_);
  EXPECT_EQ(outcome.workspace->display_name, "alpha");

  // The detached sync may land anywhere among the other steps, so the full set is compared sorted,
  // and the order is checked afterwards without it.
  EXPECT_EQ(sorted(events_), sorted(full_add_events()));
  // Everything but the detached sync runs in this order.
  std::vector<std::string> in_order;
  std::copy_if(events_.begin(), events_.end(), std::back_inserter(in_order),
               [](const std::string& e) { return !e.starts_with("sync"); });
  std::vector<std::string> expected = full_add_events();
  expected.erase(expected.begin() + 1);
  EXPECT_EQ(in_order, expected);

  // The upsert must come first because it supplies the workspace id that the later calls use. The
  // default is read before it is set, so that an existing choice can be kept.
  auto calls = cloud_->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with("upsert_workspace:")) << calls[0];
  EXPECT_NE(calls[0].find(canonical_), std::string::npos);
  EXPECT_NE(calls[0].find("alpha"), std::string::npos);
  EXPECT_EQ(calls[1], "get_agent_defaults:agent-1");
  EXPECT_EQ(calls[2], "set_agent_default_workspace:ws-1");

  EXPECT_EQ(logs.count("workspace default set"), 1);
  EXPECT_EQ(logs.count("workspace added"), 1);
  EXPECT_EQ(logs.count("initial team sync after workspace add complete"), 1);
  ASSERT_TRUE(recent_.contains(canonical_));
  EXPECT_EQ(recent_.at(canonical_).workspace_id, "ws-1");
  EXPECT_EQ(recent_.at(canonical_).team_id, "t1");
}

// The first add is stamped at 50,000 s. At 50,100 it is 100 s old and the repeat is cut short; at
// 50,120 it is exactly 120 s old and the add runs in full. Had the repeat renewed the stamp, the
// entry would be just 20 s old by then and the last add would be skipped too.
TEST_F(AddWorkspace, RepeatWithinTtlOnlyUpsertsAndClearsCacheUntil120SecondsPassed) {
  ASSERT_TRUE(add(project_.string()).ok);
  const auto first_stamp = recent_.at(canonical_).added_at;
  events_.clear();
  // The resolver needs a row to find. Resolving it once fills the cache, and the calls are cleared
  // afterwards so that the counts below cover the repeat alone.
  cloud_->add_row(WorkspaceRow{"ws-1", "t1", canonical_, "agent-1", false});
  ASSERT_TRUE(run_awaitable(resolver_->resolve("ws-1")));  // cached now
  cloud_->clear_calls();

  LogCapture logs;
  now_ += seconds(100);
  WorkspaceAddOutcome repeat = add(project_.string());
  ASSERT_TRUE(repeat.ok);
  EXPECT_EQ(repeat.workspace->workspace_id, "ws-1");
  EXPECT_EQ(repeat.workspace->path, canonical_);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(calls_named("upsert_workspace"), 1);
  EXPECT_EQ(calls_named("set_agent_default_workspace"), 0);
  EXPECT_EQ(logs.count("workspace add repeated within TTL; skipping link/sync/prepare/prewarm"), 1);
  EXPECT_EQ(recent_.at(canonical_).added_at, first_stamp);  // not renewed
  // The resolver's cache was emptied: the row is read from the cloud again.
  ASSERT_TRUE(run_awaitable(resolver_->resolve("ws-1")));
  EXPECT_EQ(calls_named("get_workspaces_by_ids"), 1);

  now_ += seconds(20);  // 120 s after the first add
  ASSERT_TRUE(add(project_.string()).ok);
  EXPECT_EQ(sorted(events_), sorted(full_add_events()));
}

// A recent entry cuts an add short only if the cloud answers with the same workspace and team. One
// second after ws-1 in t1 was recorded, an answer of ws-2 in t1, or of ws-1 in t2, must bring all
// five steps again.
TEST_F(AddWorkspace, RepeatAnsweredWithAnotherWorkspaceOrTeamRunsInFull) {
  struct Case {
    const char* id;
    const char* backend_team;
  } cases[] = {{"ws-2", "t1"}, {"ws-1", "t2"}};
  for (const Case& c : cases) {
    // Each case starts with no entry, so its first add runs in full and leaves ws-1 under t1 to
    // compare with.
    recent_.clear();
    cloud_->team = "t1";
    upsert_answers("ws-1", "t1");
    ASSERT_TRUE(add(project_.string()).ok);
    events_.clear();
    cloud_->team = c.backend_team;
    upsert_answers(c.id, c.backend_team);
    now_ += seconds(1);
    ASSERT_TRUE(add(project_.string()).ok);
    EXPECT_EQ(events_.size(), 5u) << c.id << " " << c.backend_team;
    EXPECT_EQ(recent_.at(canonical_).workspace_id, c.id);
  }
}

// The error repeats the path exactly as given, spaces included. Blank paths and the root get the
// config directory message, not the one about directories.
TEST_F(AddWorkspace, RefusedPathsFailBeforeTheCloud) {
  std::ofstream(home_.home() / "file.txt") << "x";
  fs::create_directories(home_.keshd_home() / "inside");
  const std::string config_dir = "workspace path must not be inside the daemon config directory (~/.keshd): ";
  // The path is not trimmed: the project directory exists, but its name with spaces around it does
  // not.
  const std::string padded = " " + project_.string() + " ";
  const std::string missing = (home_.home() / "missing").string();
  const std::string file = (home_.home() / "file.txt").string();
  const std::string inside = (home_.keshd_home() / "inside").string();
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", config_dir},
      {"   ", config_dir + "   "},
      {"/", config_dir + "/"},
      {inside, config_dir + inside},
      {padded, "path is not a directory: " + padded},
      {missing, "path is not a directory: " + missing},
      {file, "path is not a directory: " + file},
  };
  for (const Case& c : cases) {
    WorkspaceAddOutcome outcome = add(c.path);
    EXPECT_FALSE(outcome.ok) << c.path;
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_FALSE(outcome.workspace);
  }
  // No upsert was sent and nothing was remembered, so a refused path cannot shorten a later add.
  EXPECT_TRUE(cloud_->calls().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(recent_.empty());
}

// Both the path and the display name come from the link's target: the result says "alpha", not
// "alias". The recent entry is keyed the same way, so adds through the link and through the real
// path share it.
TEST_F(AddWorkspace, SymbolicLinkIsRecordedUnderTheCanonicalPath) {
  const fs::path link = home_.home() / "alias";
  fs::create_directory_symlink(project_, link);
  WorkspaceAddOutcome outcome = add(link.string());
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.workspace->path, canonical_);
  EXPECT_EQ(outcome.workspace->display_name, "alpha");
  EXPECT_TRUE(recent_.contains(canonical_));
  EXPECT_NE(cloud_->calls().at(0).find(canonical_), std::string::npos);
}

TEST_F(AddWorkspace, UpsertFailureFailsWithTheBackendTextAndDoesNothingMore) {
  LogCapture logs;
  cloud_->fail("upsert_workspace", BackendError::not_found("no such team"));
  WorkspaceAddOutcome outcome = add(project_.string());
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, BackendError::not_found("no such team").message());
  EXPECT_FALSE(outcome.workspace);
  EXPECT_EQ(logs.count("workspace cloud upsert failed: " + outcome.error), 1);
  // The single call is the failed upsert itself; the default is not even read. With no recent
  // entry left behind, the next add starts afresh.
  EXPECT_EQ(cloud_->calls().size(), 1u);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(recent_.empty());
}

// Linking and syncing depend on the backend's own team, while the watch can fall back on the team
// in the row. With no sync running, the events can be compared in their exact order.
TEST_F(AddWorkspace, BackendWithoutTeamLinksNothingAndWatchesUnderTheRowsTeam) {
  cloud_->team = "";
  upsert_answers("ws-1", "row-team");
  ASSERT_TRUE(add(project_.string()).ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"watch ws-1 " + canonical_ + " row-team",
                                               "prepare " + canonical_, "prewarm " + canonical_ + " ws-1"}));
}

// The fallback also works the other way: an empty team in the row gives way to the backend's t1.
TEST_F(AddWorkspace, RowWithoutTeamIsWatchedUnderTheBackendsTeam) {
  upsert_answers("ws-1", "");
  with_watch_ = true;
  ASSERT_TRUE(add(project_.string()).ok);
  EXPECT_NE(std::find(events_.begin(), events_.end(), "watch ws-1 " + canonical_ + " t1"), events_.end());
}

// A default of ws-0 is left alone. If the defaults cannot be read, the add acts as if there were
// none and tries to set the new one; should that fail too, it logs the error and still succeeds.
TEST_F(AddWorkspace, ExistingDefaultIsKeptAndAFailedReadSetsTheNew) {
  cloud_->defaults["agent-1"] = backend::AgentDefaults{.agent_id = "agent-1", .default_workspace_id = "ws-0"};
  ASSERT_TRUE(add(project_.string()).ok);
  EXPECT_EQ(calls_named("set_agent_default_workspace"), 0);

  // Without this the second add would count as a repeat and never reach the default step.
  recent_.clear();
  cloud_->fail_defaults = BackendError::not_found("gone");
  LogCapture logs;
  cloud_->fail("set_agent_default_workspace", BackendError::not_found("denied"));
  ASSERT_TRUE(add(project_.string()).ok);
  EXPECT_EQ(calls_named("set_agent_default_workspace"), 1);
  EXPECT_EQ(logs.count("workspace default update failed: " + BackendError::not_found("denied").message()), 1);
}

TEST_F(AddWorkspace, BlankDefaultFromTheCloudNamesNone) {
  for (const char* blank : {"", "  ", "\t\n"}) {
    recent_.clear();
    cloud_->defaults["agent-1"] =
        backend::AgentDefaults{.agent_id = "agent-1", .default_workspace_id = blank};
    // Calls pile up over the three rounds, so each round is measured against the count before it.
    const int before = calls_named("set_agent_default_workspace");
    ASSERT_TRUE(add(project_.string()).ok);
    EXPECT_EQ(calls_named("set_agent_default_workspace"), before + 1)
        << "default " << ::testing::PrintToString(blank);
  }
}

// With the watch unset and auto sync off, three steps remain. The failed prepare is logged but
// does not stop the prewarm that follows it.
TEST_F(AddWorkspace, LaterFailuresAreLoggedAndTheAddSucceeds) {
  with_watch_ = false;
  auto_sync_ = false;
  prepare_error_ = "disk full";
  LogCapture logs;
  WorkspaceAddOutcome outcome = add(project_.string());
  ASSERT_TRUE(outcome.ok);
  EXPECT_EQ(events_, (std::vector<std::string>{"link t1 " + canonical_, "prepare " + canonical_,
                                               "prewarm " + canonical_ + " ws-1"}));
  EXPECT_EQ(logs.count("prepare_workspace after workspace add failed"), 1);
  EXPECT_NE(logs.text().find("disk full"), std::string::npos);
}

// The add succeeds however the first sync ends; the outcome shows only in the log, at debug level
// for a skip and as a warning for a failure.
TEST_F(AddWorkspace, FirstTeamSyncEndsAreLogged) {
  struct Case {
    std::expected<TeamSyncEnd, std::string> end;
    std::string message;
  } cases[] = {
      {TeamSyncEnd::Skipped, "debug initial team sync skipped (team_share.auto_sync disabled)"},
      {std::unexpected(std::string("offline")),
       "warning initial team sync after workspace add failed (will retry via timer/self-heal)"},
  };
  for (const Case& c : cases) {
    recent_.clear();
    sync_result_ = c.end;
    LogCapture logs;
    ASSERT_TRUE(add(project_.string()).ok);
    EXPECT_EQ(logs.count(c.message), 1) << logs.text();
  }
}

// A trailing slash does not count as an empty last component, and the root, which has no last
// component, is shown whole. A byte that is not valid UTF-8, here 0xFF, becomes the replacement
// character U+FFFD, whose encoding is EF BF BD.
TEST(WorkspaceDisplayName, LastComponentOrTheWholePath) {
  EXPECT_EQ(workspace_display_name("/a/b"), "b");
  EXPECT_EQ(workspace_display_name("/a/b/"), "b");
  EXPECT_EQ(workspace_display_name("/"), "/");
  EXPECT_EQ(workspace_display_name(std::string("/a/b\xff")), "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces
