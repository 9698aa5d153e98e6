// The workspace add's first team sync: the dispatcher's recorded status
// becomes the add's three endings.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/home_tree.hpp"
#include "core/layout.hpp"
#include "daemon/server/wiring/team_sync.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"

namespace keshd::daemon::server::wiring {
namespace {

using peers_workspaces::TeamSyncEnd;

// The ending depends on two fields: the skipped flag wins over last_error, and a status with
// neither set counts as complete. With both set, as in the last case, the result is Skipped and
// the old error text is dropped.
TEST(InitialTeamSync, StatusBecomesTheEnding) {
  sync::dispatch::SyncStatus completed;
  completed.mode = "oss";
  sync::dispatch::SyncStatus skipped;
  skipped.skipped = true;
  sync::dispatch::SyncStatus failed;
  failed.last_error = "daemon auth_token: not onboarded";
  // A skip after a failure still carries the old error; the skip is what this attempt did.
  sync::dispatch::SyncStatus skipped_after_failure = failed;
  skipped_after_failure.skipped = true;
  EXPECT_EQ(team_sync_end(completed), TeamSyncEnd::Complete);
  EXPECT_EQ(team_sync_end(skipped), TeamSyncEnd::Skipped);
  // An expected equals an unexpected only when it holds an error that compares equal, so the
  // recorded text must come through unchanged, with no prefix added.
  EXPECT_EQ(team_sync_end(failed), std::unexpected(std::string("daemon auth_token: not onboarded")));
  EXPECT_EQ(team_sync_end(skipped_after_failure), TeamSyncEnd::Skipped);
}

// One dispatcher and one callable serve both runs. With no team.toml written, the sync ends in the
// kSyncNotAvailable error.
TEST(InitialTeamSync, RunsOnTheDispatcher) {
  quorval::testing::TempHome home;
  const Layout layout(home.keshd_home());
  sync::dispatch::SyncDispatcher dispatcher(layout.home(), std::make_shared<keshd::testing::FakeBackend>());
  auto sync_team = initial_team_sync(dispatcher);
  EXPECT_EQ(keshd::testing::run_awaitable(sync_team("team-1")),
            std::unexpected(std::string(sync::dispatch::kSyncNotAvailable)));
  // Turning auto_sync off changes the next run to Skipped without rebuilding the dispatcher or
  // sync_team, so the setting must not be fixed when either is made.
  test_files::write_file(config::home_tree::active_state_dir(layout) / "team.toml",
                         "[team_share]\nauto_sync = false\n");
  EXPECT_EQ(keshd::testing::run_awaitable(sync_team("team-1")), TeamSyncEnd::Skipped);
}

}  // namespace
}  // namespace keshd::daemon::server::wiring
