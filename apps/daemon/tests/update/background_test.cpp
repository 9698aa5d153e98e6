// The background updater against a loopback release channel, on a shortened
// schedule: when it checks, what it installs, and when it asks the daemon to
// stop.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "fakes/log_capture.hpp"
#include "fakes/release_channel.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "update/background.hpp"
#include "update/channel.hpp"
#include "update/managed_binary.hpp"
#include "update/state.hpp"

namespace keshd::update {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keshd::testing::drive_until;
using update_tests::fake_build;
using update_tests::read_file;
using update_tests::ReleaseChannel;
using update_tests::write_file;

// The daemon's side: answers the idle test from a script (its last answer
// repeats) and counts shutdown requests.
struct Daemon {
  std::vector<bool> busy_script{false};
  std::size_t samples = 0;
  int shutdowns = 0;
};

asio::awaitable<bool> sample(std::shared_ptr<Daemon> daemon) {
  const std::size_t at = std::min(daemon->samples, daemon->busy_script.size() - 1);
  ++daemon->samples;
  const bool busy = daemon->busy_script[at];
  co_return busy;
}

asio::awaitable<void> shut_down(std::shared_ptr<Daemon> daemon) {
  ++daemon->shutdowns;
  co_return;
}

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(binary(), "the running build"); }

  fs::path binary() const { return home_.keshd_home() / "bin/keshd"; }
  Layout layout() const { return Layout(home_.keshd_home()); }

  Plan plan(std::chrono::seconds interval = 21'600s) const {
    return Plan{.binary = binary(), .channel_base = channel_.base(), .interval = interval};
  }

  BackgroundHooks hooks() {
    return BackgroundHooks{.is_busy = [d = daemon_] { return sample(d); },
                           .request_shutdown = [d = daemon_] { return shut_down(d); },
                           .service_label = "com.quorval.keshd"};
  }

  // Checks at once, polls every millisecond, waits an hour for idleness;
  // the health mark stays far off.
  static BackgroundSchedule fast(RestartMode mode = RestartMode::Service) {
    BackgroundSchedule schedule;
    schedule.health_delay = 3600s;
    schedule.first_check = 0s;
    schedule.idle_poll = 1ms;
    schedule.idle_limit = 1h;
    schedule.restart_mode = mode;
    return schedule;
  }

  void start(PlanOrReason plan_or_reason, BackgroundSchedule schedule) {
    spawn_background(io_.get_executor(), layout(), std::move(plan_or_reason), hooks(), std::move(schedule));
  }

  std::size_t manifest_requests() {
    std::size_t count = 0;
    for (const auto& request : channel_.server().requests())
      count += request.target == "/beta/keshd/latest.json";
    return count;
  }

  keshd::testing::LogCapture logs_;
  quorval::testing::TempHome home_;
  ReleaseChannel channel_;
  std::shared_ptr<Daemon> daemon_ = std::make_shared<Daemon>();
  asio::io_context io_;  // last: its parked tasks go before what they use
};

TEST_F(BackgroundTest, InstallsANewerVersionAndRequestsTheShutdownOnceIdleTwiceInARow) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  // A busy sample between two idle ones starts the count again.
  daemon_->busy_script = {true, false, true, false, false};
  start(plan(), fast());

  ASSERT_TRUE(drive_until(io_, [&] { return daemon_->shutdowns > 0; }));
  EXPECT_EQ(daemon_->samples, 5u);
  EXPECT_EQ(daemon_->shutdowns, 1);
  EXPECT_EQ(read_file(binary()), fake_build("99.0.0"));
  EXPECT_EQ(load_state(binary().parent_path()).pending->to_version, "99.0.0");
  EXPECT_EQ(logs_.count("keshd update installed from=" + std::string(running_version()) + " to=99.0.0"), 1);
  EXPECT_EQ(logs_.count("info restarting into the updated keshd version=99.0.0"), 1);
  EXPECT_EQ(logs_.count("not been idle"), 0);
}

TEST_F(BackgroundTest, NoShutdownIsRequestedWhileAgentWorkGoesOn) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  daemon_->busy_script = {true};
  start(plan(), fast());

  ASSERT_TRUE(drive_until(io_, [&] { return daemon_->samples >= 50; }));
  EXPECT_EQ(daemon_->shutdowns, 0);
  EXPECT_EQ(read_file(binary()), fake_build("99.0.0"));
}

TEST_F(BackgroundTest, AfterTheLongestWaitForIdlenessItRestartsAnyway) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  daemon_->busy_script = {true};
  BackgroundSchedule schedule = fast();
  schedule.idle_limit = 30ms;
  start(plan(), std::move(schedule));

  ASSERT_TRUE(drive_until(io_, [&] { return daemon_->shutdowns > 0; }));
  EXPECT_GE(daemon_->samples, 2u);
  EXPECT_EQ(logs_.count(
                "warning keshd has not been idle for 24h; restarting into the update anyway version=99.0.0"),
            1);
}

TEST_F(BackgroundTest, WithoutAServiceManagerItOnlyWarnsAndChecksNoMore) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  start(plan(/*interval=*/0s), fast(RestartMode::Unmanaged));

  const std::string warning =
      "warning keshd 99.0.0 is installed, but this daemon was not started by a service manager; restart it "
      "to run "
      "the new version version=99.0.0";
  ASSERT_TRUE(drive_until(io_, [&] { return logs_.count(warning) == 1; }));
  drive_until(
      io_, [] { return false; }, 100ms);
  EXPECT_EQ(daemon_->samples, 0u);
  EXPECT_EQ(daemon_->shutdowns, 0);
  EXPECT_EQ(manifest_requests(), 1u);
}

TEST_F(BackgroundTest, AFailedOrUpToDateCheckComesAgainAfterTheInterval) {
  // No manifest published: every check fails with the server's answer.
  start(plan(/*interval=*/0s), fast());
  ASSERT_TRUE(drive_until(io_, [&] { return logs_.count("keshd update check failed") >= 3; }));
  EXPECT_GE(logs_.count("warning keshd update check failed error="), 3);
  EXPECT_NE(logs_.text().find("404"), std::string::npos) << logs_.text();
  EXPECT_EQ(daemon_->shutdowns, 0);
}

TEST_F(BackgroundTest, TheRunningVersionIsUpToDateAndChecksGoOn) {
  channel_.publish(std::string(running_version()), fake_build(std::string(running_version())));
  start(plan(/*interval=*/0s), fast());
  ASSERT_TRUE(drive_until(io_, [&] { return logs_.count("debug keshd is up to date") >= 2; }));
  EXPECT_EQ(channel_.downloads(), 0u);
  EXPECT_EQ(read_file(binary()), "the running build");
}

TEST_F(BackgroundTest, ARolledBackVersionIsSkipped) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  write_file(binary().parent_path() / "update-state.json", R"({"skip_version": "99.0.0"})");
  start(plan(/*interval=*/0s), fast());
  ASSERT_TRUE(drive_until(io_, [&] {
    return logs_.count("debug skipping an keshd version this machine rolled back version=99.0.0") >= 1;
  }));
  EXPECT_EQ(channel_.downloads(), 0u);
}

TEST_F(BackgroundTest, TheFirstCheckWaitsAndThePlanIsLogged) {
  channel_.publish("99.0.0", fake_build("99.0.0"));
  BackgroundSchedule schedule = fast();
  schedule.first_check = 1h;
  start(plan(), std::move(schedule));
  drive_until(
      io_, [] { return false; }, 100ms);
  EXPECT_EQ(manifest_requests(), 0u);
  EXPECT_EQ(
      logs_.count("info keshd auto-update enabled channel=" + channel_.base() + " interval_minutes=360"), 1);
}

TEST_F(BackgroundTest, WhenOffOnlyTheHealthTaskRuns) {
  // The managed path leads to this very program, so the health mark applies.
  fs::remove(binary());
  auto running = running_executable();
  ASSERT_TRUE(running);
  fs::create_symlink(*running, binary());
  UpdateState state;
  state.pending = PendingBoot{.from_version = "0.0.1", .to_version = std::string(running_version())};
  ASSERT_TRUE(save_state(binary().parent_path(), state));

  BackgroundSchedule schedule = fast();
  schedule.health_delay = 0s;
  start(std::unexpected(std::string("[update] auto = false in daemon.toml")), std::move(schedule));

  ASSERT_TRUE(drive_until(io_, [&] { return !load_state(binary().parent_path()).pending; }));
  EXPECT_EQ(logs_.count("info keshd auto-update disabled reason=\"[update] auto = false in daemon.toml\""),
            1);
  EXPECT_EQ(manifest_requests(), 0u);
}

}  // namespace
}  // namespace keshd::update
