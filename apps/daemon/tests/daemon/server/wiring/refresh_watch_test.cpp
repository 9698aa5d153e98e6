// The refresh watch neighbours of a runtime start and a workspace add, as the
// daemon wires them: the server's registry field, empty until the start-up
// starts the real watchers over real folders, and a real skill edit in the
// registered folder as the proof that it is watched.

#include "daemon/server/wiring/refresh_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/server/peers_workspaces/add_workspace.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "runtime/refresh/watch_targets.hpp"
#include "runtime/refresh/watchers.hpp"

namespace keshd::daemon::server::wiring {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using runtime::refresh::RefreshChangeKind;
using runtime::refresh::RefreshWatchRegistry;
using runtime::refresh::RuntimeRefreshCoordinator;
using runtime::refresh::WatchedWorkspace;

class RefreshWatchWiring : public ::testing::Test {
 protected:
  // A workspace folder with one skill in it.
  fs::path workspace_folder(const std::string& name) {
    const fs::path root = home_.home() / "projects" / name;
    fs::create_directories(root / ".claude" / "skills" / "one");
    test_files::write_file(root / ".claude" / "skills" / "one" / "SKILL.md", "# one\n");
    return root;
  }

  // What the start-up does at its step of the refresh watchers.
  void start_watchers() {
    refresh_watch_ =
        runtime::refresh::start_refresh_watchers_for(io_.get_executor(), coordinator_, home_.home());
    io_.poll();
  }

  void run(asio::awaitable<void> task) {
    keshd::testing::drive(io_, keshd::testing::spawn(io_, std::move(task)));
  }

  std::vector<WatchedWorkspace> registered() {
    auto copy = refresh_watch_->copy();
    std::sort(copy.begin(), copy.end(), [](const WatchedWorkspace& a, const WatchedWorkspace& b) {
      return a.workspace_id < b.workspace_id;
    });
    return copy;
  }

  bool has_pending_skills(const std::string& id) {
    auto states = keshd::testing::spawn(io_, coordinator_->pending_workspace_states());
    keshd::testing::drive_until(io_, [&] { return states->done(); });
    for (const auto& state : states->value())
      if (state.workspace_id == id) return state.change_kinds.contains(RefreshChangeKind::Skills);
    return false;
  }

  // Edits the skill (again and again, as the test cannot see the moment
  // the folder is armed) until the coordinator records it for `id`.
  bool edit_is_seen(const fs::path& root, const std::string& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      test_files::write_file(root / ".claude" / "skills" / "one" / "SKILL.md", "# edit " + std::to_string(n));
      keshd::testing::drive_until(
          io_, [] { return false; }, std::chrono::milliseconds(50));
      if (has_pending_skills(id)) return true;
    }
    return false;
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  asio::io_context io_;
  std::shared_ptr<RuntimeRefreshCoordinator> coordinator_ = RuntimeRefreshCoordinator::create();
  // The server's field.
  std::shared_ptr<RefreshWatchRegistry> refresh_watch_;
};

TEST_F(RefreshWatchWiring, AStartedWorkspaceIsWatchedUnderItsIdOrTheIdOfItsFolder) {
  const fs::path named = workspace_folder("named");
  const fs::path unnamed = workspace_folder("unnamed");
  // Built before the start-up has watchers, as the run builds its peers.
  auto watch_workspace = watch_started_workspace(refresh_watch_);
  run(watch_workspace("ws-early", named.string(), "team-1"));  // no registry yet: nothing to do

  start_watchers();
  run(watch_workspace("ws-7", named.string(), "team-1"));
  run(watch_workspace("", unnamed.string(), "  "));

  const std::string derived = runtime::refresh::workspace_runtime_id(unnamed);
  std::vector<WatchedWorkspace> expected{WatchedWorkspace::create("ws-7", named, "team-1"),
                                         WatchedWorkspace::create(derived, unnamed, std::nullopt)};
  std::sort(expected.begin(), expected.end(), [](const WatchedWorkspace& a, const WatchedWorkspace& b) {
    return a.workspace_id < b.workspace_id;
  });
  EXPECT_EQ(registered(), expected);
  EXPECT_TRUE(edit_is_seen(named, "ws-7"));
  EXPECT_TRUE(edit_is_seen(unnamed, derived));
}

TEST_F(RefreshWatchWiring, AnAddedWorkspaceGetsItsTeamLinksAndIsWatched) {
  const fs::path folder = workspace_folder("alpha");
  const fs::path canonical = fs::canonical(folder);
  auto cloud = std::make_shared<keshd::testing::FakeBackend>();
  cloud->team = "t1";
  cloud->actor = "agent-1";
  cloud->answer("upsert_workspace",
                backend::records::WorkspaceRow{"ws-1", "", canonical.string(), "agent-1", false});
  cloud->succeed("set_agent_default_workspace");
  auto resolver = std::make_shared<workspace::resolver::WorkspaceResolver>(layout_, cloud);
  peers_workspaces::RecentWorkspaceAdds recent;
  start_watchers();

  keshd::testing::LogCapture logs;
  peers_workspaces::WorkspaceAddContext context{
      .layout = layout_,
      .backend = cloud,
      .resolver = resolver,
      .recent = recent,
      .neighbours = peers_workspaces::WorkspaceAddNeighbours{
          .materialize_team_link = team_link_materializer(layout_),
          .team_share_auto_sync_enabled = [] { return true; },
          // As the daemon has it: no team sync yet.
          .sync_team = {},
          .upsert_watch = watch_added_workspace(refresh_watch_),
          .prepare_workspace = [](const fs::path&) -> std::expected<void, std::string> { return {}; },
          .kick_prewarm = [](std::string, std::string) -> asio::awaitable<void> { co_return; },
      },
  };
  auto added = keshd::testing::spawn(io_, peers_workspaces::apply_add_workspace(context, folder.string()));
  ASSERT_TRUE(keshd::testing::drive_until(io_, [&] { return added->done(); }));
  ASSERT_TRUE(added->value().ok) << added->value().error;

  // The row has no team: the watch takes the backend's.
  EXPECT_EQ(registered(), std::vector<WatchedWorkspace>{WatchedWorkspace::create("ws-1", canonical, "t1")});
  EXPECT_TRUE(fs::is_symlink(canonical / "team-documents"));
  EXPECT_TRUE(fs::is_symlink(canonical / "team-knowledge"));
  // With no sync to run, nothing claims one was skipped or done.
  EXPECT_EQ(logs.count("initial team sync"), 0) << logs.text();
  EXPECT_TRUE(edit_is_seen(canonical, "ws-1"));
}

}  // namespace
}  // namespace keshd::daemon::server::wiring
