// The sync timer: nothing starts without a team; a tick skips while
// automatic sync is off and otherwise syncs, reporting the not-available
// error once per task instead of at every tick.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "config/home_tree.hpp"
#include "core/layout.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/files.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/testing/temp_home.hpp"
#include "sync/timer/timer.hpp"

namespace keshd::sync::timer {
namespace {

using keshd::testing::run_awaitable;

class SyncTimer : public ::testing::Test {
 protected:
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : log_.lines())
      n += l.find(line) != std::string::npos;
    return n;
  }

  quorval::testing::TempHome home_;
  Layout layout_{home_.keshd_home()};
  dispatch::SyncDispatcher dispatcher_{layout_.home(), std::make_shared<keshd::testing::FakeBackend>()};
  keshd::testing::LogCapture log_;
};

TEST_F(SyncTimer, BlankTeamStartsNothing) {
  boost::asio::io_context io;
  spawn(io.get_executor(), dispatcher_, "  \t");
  EXPECT_EQ(io.run(), 0u);
  EXPECT_EQ(count("debug sync timer not started: daemon is not onboarded to a team"), 1u);
}

TEST_F(SyncTimer, TickSkipsWhileAutoSyncIsOff) {
  test_files::write_file(config::home_tree::active_state_dir(layout_) / "team.toml",
                         "[team_share]\nauto_sync = false\n");
  TimerLogState logged;
  run_awaitable(run_timer_tick(dispatcher_, "team-1", logged));
  EXPECT_EQ(count("debug timer sync skipped: team_share.auto_sync is disabled"), 1u);
  // No sync ran: the team has no recorded attempt.
  const dispatch::SyncStatus status = run_awaitable(dispatcher_.status("team-1"));
  EXPECT_FALSE(status.skipped);
  EXPECT_EQ(status.last_error, std::nullopt);
}

TEST_F(SyncTimer, NotAvailableIsReportedOncePerTask) {
  TimerLogState logged;
  for (int tick = 0; tick < 3; ++tick)
    run_awaitable(run_timer_tick(dispatcher_, "team-1", logged));
  EXPECT_EQ(count("warning timer sync error: " + std::string(dispatch::kSyncNotAvailable)), 1u);
  EXPECT_EQ(run_awaitable(dispatcher_.status("team-1")).last_error,
            std::optional<std::string>(dispatch::kSyncNotAvailable));
  // A new task reports it again.
  TimerLogState fresh;
  run_awaitable(run_timer_tick(dispatcher_, "team-1", fresh));
  EXPECT_EQ(count("warning timer sync error: "), 2u);
}

}  // namespace
}  // namespace keshd::sync::timer
