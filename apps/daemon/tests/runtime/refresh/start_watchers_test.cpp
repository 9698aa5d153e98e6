// The daemon's entry point: the watch task over the supervisor's own
// coordinator, with a workspace registered after start.

#include <boost/asio/io_context.hpp>

#include "fakes/files.hpp"
#include "fakes/spawned.hpp"
#include "runtime/refresh/watchers.hpp"
#include "runtime/supervisor/supervisor_fixture.hpp"

namespace keshd::runtime::supervisor::test_support {
namespace {

namespace asio = boost::asio;

// The io_context belongs to the derived class, so it is destroyed, with any handlers still queued
// in it, before the members of SupervisorFixture.
class StartRefreshWatchers : public SupervisorFixture {
 protected:
  asio::io_context io_;
};

TEST_F(StartRefreshWatchers, ChangesOfARegisteredWorkspaceReachTheSupervisorsCoordinator) {
  // The folder exists before the workspace is registered, so the reconcile after the upsert finds
  // it and can arm it.
  fs::create_directories(workspace_ / ".claude" / "skills");
  std::shared_ptr<refresh::RefreshWatchRegistry> registry =
      refresh::start_refresh_watchers(io_.get_executor(), supervisor_, home_.home());
  ASSERT_TRUE(registry);
  asio::awaitable<void> upserted =
      registry->upsert_workspace(refresh::WatchedWorkspace::create("ws-a", workspace_, "team"));
  auto done = keshd::testing::spawn(io_, std::move(upserted));
  keshd::testing::drive_until(io_, [&] { return done->done(); });
  io_.poll();  // the reconcile the upsert asked for

  test_files::write_file(workspace_ / ".claude" / "skills" / "SKILL.md", "# s\n");
  std::optional<WorkspaceRefreshState> state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!state && std::chrono::steady_clock::now() < deadline) {
    // The predicate is never true, so each call runs the io_context for a 50 ms slice; the file
    // change comes from outside it, and the pending state is read again after each slice.
    keshd::testing::drive_until(
        io_, [] { return false; }, std::chrono::milliseconds(50));
    state = pending_for("ws-a");
  }
  // Stops here on a timeout, since the next lines dereference the optional.
  ASSERT_TRUE(state);
  EXPECT_EQ(state->change_kinds, std::set<RefreshChangeKind>{RefreshChangeKind::Skills});
  EXPECT_EQ(state->sources, std::set<RefreshSource>{RefreshSource::Watcher});
}

}  // namespace
}  // namespace keshd::runtime::supervisor::test_support
