// One team sync through the dispatcher: switched-off automatic sync skips
// it, anything else ends with the not-available error, and the recorded
// status follows the dispatcher's rules for skips and failures.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/home_tree.hpp"
#include "core/layout.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sync/dispatch/dispatcher.hpp"

namespace keshd::sync::dispatch {
namespace {

using keshd::testing::run_awaitable;

class Dispatcher : public ::testing::Test {
 protected:
  void set_auto_sync(bool on) {
    test_files::write_file(config::home_tree::active_state_dir(layout_) / "team.toml",
                           std::string("[team_share]\nauto_sync = ") + (on ? "true" : "false") + "\n");
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  SyncDispatcher dispatcher_{layout_.home(), std::make_shared<keshd::testing::FakeBackend>()};
};

TEST_F(Dispatcher, OutcomeFollowsAutoSyncAndForce) {
  struct Case {
    const char* name;
    std::optional<bool> auto_sync;  // absent: no team.toml
    bool force;
    bool skipped;
  };
  for (const Case& c : {Case{"no team.toml", std::nullopt, false, false}, Case{"on", true, false, false},
                        Case{"off", false, false, true}, Case{"off, forced", false, true, false}}) {
    SCOPED_TRACE(c.name);
    if (c.auto_sync) set_auto_sync(*c.auto_sync);
    SyncDispatcher dispatcher(layout_.home(), std::make_shared<keshd::testing::FakeBackend>());
    const SyncStatus status = run_awaitable(dispatcher.sync_team("team-1", c.force, false, false));
    EXPECT_FALSE(status.syncing);
    EXPECT_EQ(status.skipped, c.skipped);
    EXPECT_EQ(status.last_error, c.skipped ? std::nullopt : std::optional<std::string>(kSyncNotAvailable));
    EXPECT_EQ(status.mode, std::nullopt);
    EXPECT_EQ(status.last_sync_at, "");
  }
}

TEST_F(Dispatcher, StatusIsSharedByCopiesAndKeptPerTeam) {
  EXPECT_EQ(run_awaitable(dispatcher_.status("team-1")).last_error, std::nullopt);
  SyncDispatcher copy = dispatcher_;
  (void)run_awaitable(copy.sync_team("team-1"));
  EXPECT_EQ(run_awaitable(dispatcher_.status("team-1")).last_error,
            std::optional<std::string>(kSyncNotAvailable));
  EXPECT_EQ(run_awaitable(dispatcher_.status("team-2")).last_error, std::nullopt);
}

TEST_F(Dispatcher, SkipAfterFailureKeepsTheErrorAndFailureClearsSkip) {
  (void)run_awaitable(dispatcher_.sync_team("team-1"));
  set_auto_sync(false);
  SyncStatus skipped = run_awaitable(dispatcher_.sync_team("team-1"));
  EXPECT_TRUE(skipped.skipped);
  EXPECT_EQ(skipped.last_error, std::optional<std::string>(kSyncNotAvailable));
  SyncStatus forced = run_awaitable(dispatcher_.sync_team("team-1", true));
  EXPECT_FALSE(forced.skipped);
  EXPECT_EQ(forced.last_error, std::optional<std::string>(kSyncNotAvailable));
}

}  // namespace
}  // namespace keshd::sync::dispatch
