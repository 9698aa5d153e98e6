/*
 * Checks how a stalled MQTT worker is noticed and when a rebuild is requested, at two levels. The
 * WatchdogTick tests call the decision function directly with chosen times and a state they hold
 * themselves, so exact bounds can be tested. The WatchdogTask tests run the coroutine on an
 * io_context with a fake clock: the test writes the shared heartbeat, moves the clock, turns the
 * loop, then reads the requests from the control channel. Nothing in the task runs between those
 * turns, so no test waits for real time.
 */
#include "mqtt/supervisor/watchdog.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fake_link_clock.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using keshd::testing::LogCapture;
using keshd::testing::spawn;
using testing::FakeLinkClock;

constexpr std::uint64_t kNow = FakeLinkClock::kStartWallMs;
// A starting point of its own for the monotonic clock, unrelated to kNow. A test that ticks more
// than once must move both by the same amount.
const Monotonic::time_point kT0{std::chrono::hours(5)};

// These texts must match the logged ones word for word. They are counted as parts of a line, since
// the logged line adds a level in front and age_ms behind.
constexpr std::string_view kDelayWarning =
    "MQTT worker heartbeat is delayed; this is a task-liveness warning, not an idle-connection failure";
constexpr std::string_view kPendingNotice =
    "MQTT eventloop poll is pending; an idle connection is expected to have no MQTT events";
constexpr std::string_view kRecoveryWarning =
    "MQTT worker exceeded the watchdog recovery bound; requesting controlled generation rebuild";

struct TickCase {
  std::string name;
  std::int64_t beat_age_ms;        // negative: a heartbeat from the future
  std::uint64_t pending_since_ms;  // 0: not waiting on the poll
  bool delay_warning;
  bool pending_notice;
  std::optional<WatchdogFinding> finding;
};

// Bounds are inclusive: 4,999 ms is silent and 5,000 ms warns, 74,999 ms only warns and 75,000 ms
// yields a finding. Times in the future count as no delay at all, so a clock set back causes
// neither a warning nor a rebuild.
TEST(WatchdogTick, BoundsOfOneTick) {
  const std::vector<TickCase> cases = {
      {"fresh heartbeat", 0, 0, false, false, std::nullopt},
      {"heartbeat 4999 ms", 4'999, 0, false, false, std::nullopt},
      {"heartbeat 5000 ms", 5'000, 0, true, false, std::nullopt},
      {"heartbeat 74999 ms", 74'999, 0, true, false, std::nullopt},
      {"heartbeat 75000 ms", 75'000, 0, true, false, WatchdogFinding{75'000, kHeartbeatStalledReason}},
      {"poll pending 44999 ms", 0, kNow - 44'999, false, false, std::nullopt},
      {"poll pending 45000 ms", 0, kNow - 45'000, false, true, std::nullopt},
      {"poll pending 74999 ms", 0, kNow - 74'999, false, true, std::nullopt},
      {"poll pending 75000 ms", 0, kNow - 75'000, false, true, WatchdogFinding{75'000, kPollPendingReason}},
      {"both beyond: the poll is named", 80'000, kNow - 90'000, true, true,
       WatchdogFinding{90'000, kPollPendingReason}},
      {"poll pending since a time in the future", 0, kNow + 90'000, false, false, std::nullopt},
      {"heartbeat from the future (clock set back)", -200'000, 0, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // An age of 5,000 puts the beat at kNow - 5,000; an age of -200,000 puts it at kNow + 200,000.
    MqttHeartbeat beat(static_cast<std::uint64_t>(static_cast<std::int64_t>(kNow) - c.beat_age_ms));
    beat.poll_pending_since_ms = c.pending_since_ms;
    // A new state for each case, so that no warning time or open episode carries over from the
    // case before.
    WatchdogState state;
    EXPECT_EQ(watchdog_tick(state, beat, kNow, kT0), c.finding) << c.name;
    EXPECT_EQ(logs.count(std::string(kDelayWarning)), c.delay_warning ? 1 : 0) << c.name;
    EXPECT_EQ(logs.count(std::string(kPendingNotice)), c.pending_notice ? 1 : 0) << c.name;
  }
}

// Zero is a marker and not a time: read as a time, it would give an age as large as kNow itself,
// far beyond the bound.
TEST(WatchdogTick, PollWaitOfZeroDisablesThePollTestWhateverTheClockSays) {
  MqttHeartbeat beat(kNow);
  beat.poll_pending_since_ms = 0;
  WatchdogState state;
  LogCapture logs;
  EXPECT_EQ(watchdog_tick(state, beat, kNow, kT0), std::nullopt);
  EXPECT_EQ(logs.count(std::string(kPendingNotice)), 0);
}

TEST(WatchdogTick, DelayWarningsAreSpacedByFiveSeconds) {
  MqttHeartbeat beat(kNow - 6'000);
  WatchdogState state;
  LogCapture logs;
  watchdog_tick(state, beat, kNow, kT0);
  watchdog_tick(state, beat, kNow + 1'000, kT0 + 1s);
  watchdog_tick(state, beat, kNow + 4'999, kT0 + 4999ms);  // 4 whole seconds
  EXPECT_EQ(logs.count(std::string(kDelayWarning)), 1);
  watchdog_tick(state, beat, kNow + 5'000, kT0 + 5s);
  EXPECT_EQ(logs.count(std::string(kDelayWarning)), 2);
  EXPECT_EQ(logs.lines().front(), "warning " + std::string(kDelayWarning) + " age_ms=6000");
}

TEST(WatchdogTick, PendingNoticeComesOnEveryTick) {
  MqttHeartbeat beat(kNow);
  beat.poll_pending_since_ms = kNow - 50'000;
  WatchdogState state;
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    // The beat moves along with the clock, so only the poll wait ages: 50, 51 and 52 seconds,
    // above the notice bound of 45 and below the rebuild bound of 75.
    beat.last_beat_ms = kNow + i * 1'000;
    watchdog_tick(state, beat, kNow + i * 1'000, kT0 + std::chrono::seconds(i));
  }
  EXPECT_EQ(logs.count(std::string(kPendingNotice)), 3);
}

TEST(WatchdogTick, OneFindingPerEpisodeUntilBothAgesRecover) {
  MqttHeartbeat beat(kNow - 80'000);
  WatchdogState state;
  ASSERT_TRUE(watchdog_tick(state, beat, kNow, kT0).has_value());
  // No task runs here, so the test sets the mark by hand. While it is set, the next tick gives no
  // finding although the heartbeat is by then 81,000 ms old.
  state.rebuild_requested_at = kT0;  // the task delivered the request
  EXPECT_EQ(watchdog_tick(state, beat, kNow + 1'000, kT0 + 1s), std::nullopt);
  EXPECT_TRUE(state.rebuild_requested_at.has_value());
  // Back below the bound: the episode ends.
  beat.last_beat_ms = kNow + 2'000;
  EXPECT_EQ(watchdog_tick(state, beat, kNow + 2'000, kT0 + 2s), std::nullopt);
  EXPECT_FALSE(state.rebuild_requested_at.has_value());
  // A new stall is a new episode.
  EXPECT_EQ(watchdog_tick(state, beat, kNow + 77'000, kT0 + 77s),
            (WatchdogFinding{75'000, kHeartbeatStalledReason}));
}

// The task, driven by a fake clock.
class WatchdogTask : public ::testing::Test {
 protected:
  WatchdogTask() {
    auto [control_sender, control_receiver] = core::sync::channel<MqttControl>(kControlCapacity);
    auto [stop_sender, stop_receiver] = core::sync::channel<std::monostate>(1);
    control_ = std::move(control_receiver);
    stop_ = std::move(stop_sender);
    heartbeat_ = std::make_shared<MqttHeartbeat>(clock_->wall_ms());
    task_ =
        spawn(io_, mqtt_watchdog(heartbeat_, std::move(control_sender), std::move(stop_receiver), clock_));
    // Lets the coroutine run up to its first wait before a test moves the clock.
    settle();
  }
  ~WatchdogTask() override {
    stop_.try_send(std::monostate{});
    settle();
  }

  // An io_context that has run out of work stays stopped until restart(), and poll() would then
  // run nothing. poll() runs what is ready and returns without blocking.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // One second at a time, as the ticks come.
  void advance(std::chrono::seconds total, bool beating) {
    for (auto passed = 0s; passed < total; passed += 1s) {
      clock_->advance(1s);
      // Written before the loop turns, so the tick of this second sees a heartbeat of age zero.
      if (beating) heartbeat_->last_beat_ms = clock_->wall_ms();
      settle();
    }
  }
  // Empties the channel, so each call returns just the requests made since the last one. A control
  // message of another kind makes std::get throw and fails the test.
  std::vector<std::string> rebuilds() {
    std::vector<std::string> reasons;
    while (auto message = control_.try_receive())
      reasons.push_back(std::get<control::Rebuild>(*message).reason);
    return reasons;
  }

  // Members are destroyed in reverse order, so the io_context outlives the channel ends and the
  // task declared after it.
  asio::io_context io_;
  std::shared_ptr<FakeLinkClock> clock_ = std::make_shared<FakeLinkClock>();
  std::shared_ptr<MqttHeartbeat> heartbeat_;
  core::sync::Receiver<MqttControl> control_;
  core::sync::Sender<std::monostate> stop_;
  std::shared_ptr<keshd::testing::Spawned<void>> task_;
};

TEST_F(WatchdogTask, AStalledHeartbeatGetsOneRebuildPerEpisode) {
  LogCapture logs;
  advance(74s, false);
  EXPECT_TRUE(rebuilds().empty());
  advance(1s, false);
  EXPECT_EQ(rebuilds(), std::vector<std::string>{std::string(kHeartbeatStalledReason)});
  EXPECT_EQ(logs.count(std::string(kRecoveryWarning) + " age_ms=75000"), 1);
  // Minutes more of the same stall: nothing more.
  advance(180s, false);
  EXPECT_TRUE(rebuilds().empty());
  // It recovers, then stalls again: a second request.
  advance(1s, true);
  // The beat was renewed in the second before, so the age reaches 75,000 ms on the last of these
  // ticks.
  advance(75s, false);
  EXPECT_EQ(rebuilds(), std::vector<std::string>{std::string(kHeartbeatStalledReason)});
  EXPECT_FALSE(task_->done());
}

TEST_F(WatchdogTask, ALongPollWaitRebuildsOnlyPastTheBound) {
  heartbeat_->poll_pending_since_ms = clock_->wall_ms();
  // Beating all the while keeps the heartbeat fresh, which leaves the poll wait as the sole cause
  // of the rebuild.
  advance(74s, true);
  EXPECT_TRUE(rebuilds().empty());
  advance(1s, true);
  EXPECT_EQ(rebuilds(), std::vector<std::string>{std::string(kPollPendingReason)});
  // The poll yields an event: the episode ends without a further request.
  heartbeat_->poll_pending_since_ms = 0;
  advance(30s, true);
  EXPECT_TRUE(rebuilds().empty());
}

TEST_F(WatchdogTask, AnEndedSupervisorIsAskedAgainOnEveryTick) {
  LogCapture logs;
  // With the receiver closed no request can be delivered, so the episode is not marked as handled.
  // A delivered request, in contrast, silences the ticks that follow.
  control_.close();
  advance(77s, false);
  // 75, 76 and 77 seconds: each attempt fails and is repeated.
  EXPECT_EQ(logs.count(std::string(kRecoveryWarning)), 3);
}

TEST_F(WatchdogTask, StopsOnItsSignalOrWhenItsSenderIsGone) {
  EXPECT_FALSE(task_->done());
  // Assigning an empty sender drops the one the task listens to, without sending anything; the
  // closed channel alone must end the task.
  stop_ = core::sync::Sender<std::monostate>{};
  settle();
  EXPECT_TRUE(task_->done());
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
