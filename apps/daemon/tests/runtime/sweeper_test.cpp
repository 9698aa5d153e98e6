// The runtime sweeper: its settings, its three passes at a chosen time, and
// the task around them.

#include "runtime/sweeper.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <string>
#include <vector>

#include "config/daemon_config.hpp"
#include "fakes/log_capture.hpp"
#include "ops_fixture.hpp"

namespace keshd::runtime::testing_ops {
namespace {

using Sweeper = RuntimeOps;

// Both ways of building the settings are checked, because the floor of one on the limit has to
// hold whether the values come as optionals or from the daemon configuration.
TEST(SweeperSettings, DefaultsAndALimitOfZero) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> threshold;
    std::optional<std::uint64_t> limit;
    SweeperSettings settings;
  };
  // An absent value takes its default, 1800 seconds or 16 runtimes. Only the limit has a floor: 0
  // becomes 1, while a threshold of 0 stays 0.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt, {1800, 16}},
      {"given", 60, 3, {60, 3}},
      {"a limit of zero keeps one", 60, 0, {60, 1}},
      {"a threshold of zero is used as given", 0, 16, {0, 16}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SweeperSettings::from_values(c.threshold, c.limit), c.settings) << c.name;

  config::DaemonConfig config;
  config.idle_runtime_timeout_secs = 600;
  config.max_attachments = 0;
  EXPECT_EQ(SweeperSettings::from_config(config), (SweeperSettings{600, 1}));
}

// Each runtime but the first misses one condition for release. At time 1000 a deadline of 1000 is
// due and 1001 is not; a passed deadline counts only while the status is active, and a checked-out
// turn is left alone.
TEST_F(Sweeper, AStuckToolTurnIsReleasedOnlyOnceItsDeadlineHasPassed) {
  testing::LogCapture log;
  auto stuck = [&](const std::string& id, AgentStatus status, std::optional<std::int64_t> deadline) {
    RuntimeHandle& handle = started(id);
    handle.status = status;
    handle.tool_deadline_at = deadline;
    // The sweep also runs at 1000, so the idle time is 0 seconds, and five runtimes stay under the
    // limit of 16. That keeps the idle and capacity passes out of this test.
    handle.last_activity_at = 1000;  // not idle
  };
  stuck("a-due", AgentStatus::AGENT_STATUS_ACTIVE, 1000);
  stuck("b-later", AgentStatus::AGENT_STATUS_ACTIVE, 1001);
  stuck("c-idle", AgentStatus::AGENT_STATUS_IDLE, 900);
  stuck("d-no-deadline", AgentStatus::AGENT_STATUS_ACTIVE, std::nullopt);
  stuck("e-checked-out", AgentStatus::AGENT_STATUS_ACTIVE, 900);
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/e-checked-out.jsonl");
  // Without the checkout this runtime would be active with a deadline of 900, which is due, and
  // the sweep would release it.
  ASSERT_TRUE(turn);
  acknowledge_commands();

  finish(sweep_runtimes(manager(), SweeperSettings{1800, 16}, 1000));
  EXPECT_EQ(manager().get_handle("a-due"), nullptr);
  for (const char* kept : {"b-later", "c-idle", "d-no-deadline", "e-checked-out"})
    EXPECT_NE(manager().get_handle(kept), nullptr) << kept;
  EXPECT_EQ(manager().take_swept_runtime_ids(), std::vector<std::string>{"a-due"});
  EXPECT_EQ(log.count("info stuck-tool sweeper: releasing abandoned turn agent_id=a-due"), 1) << log.text();
  // The assertion stops the test before an empty list is indexed. The first command has to be the
  // cancel, so the abandoned turn is called off in the agent's session before anything else is
  // sent.
  ASSERT_FALSE(handled_.empty());
  EXPECT_EQ(std::get<backend::Cancel>(handled_[0]).acp_session_id, "pi:/sessions/a-due.jsonl");
  EXPECT_TRUE(manager().take_graceful_detach_queue().empty());
}

// The threshold is inclusive: at time 1000, an activity time of 400 gives 600 idle seconds and is
// queued, while 401 gives 599 and is not. The third runtime has been idle for 900 seconds but has
// a turn checked out. Queueing leaves all three in the manager and sends no command.
TEST_F(Sweeper, IdleRuntimesAreQueuedForAGracefulDetachAndNothingIsStopped) {
  testing::LogCapture log;
  started("a").last_activity_at = 400;  // exactly at the threshold
  started("b").last_activity_at = 401;
  started("c").last_activity_at = 100;  // checked out below
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/c.jsonl");
  ASSERT_TRUE(turn);
  acknowledge_commands();

  finish(sweep_runtimes(manager(), SweeperSettings{600, 16}, 1000));
  EXPECT_EQ(manager().take_graceful_detach_queue(), std::vector<std::string>{"a"});
  EXPECT_EQ(manager().runtimes().size(), 3u);
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(log.count("info idle sweeper: queued runtime for graceful detach agent_id=a threshold_secs=600"),
            1)
      << log.text();
}

// Four runtimes against a limit of 2 means two must go. Ordered by activity and then id they are a
// (800), b (800), d (900) and c (950), so a and b are stopped. Neither a's checkout nor b's active
// status protects it, unlike in the other two passes.
TEST_F(Sweeper, BeyondTheLimitTheLeastRecentlyActiveAreStoppedWhateverTheirTurn) {
  testing::LogCapture log;
  // The start order differs from the expected order, so a sweep that went by insertion would stop
  // the wrong runtimes.
  started("d").last_activity_at = 900;
  started("b").last_activity_at = 800;
  started("a").last_activity_at = 800;
  started("c").last_activity_at = 950;
  manager().get_handle("b")->status = AgentStatus::AGENT_STATUS_ACTIVE;
  auto turn = manager().checkout_turn_for_acp("pi:/sessions/a.jsonl");
  ASSERT_TRUE(turn);
  acknowledge_commands();

  finish(sweep_runtimes(manager(), SweeperSettings{1800, 2}, 1000));
  EXPECT_EQ(manager().get_handle("a"), nullptr) << "equal times go by id";
  EXPECT_EQ(manager().get_handle("b"), nullptr);
  EXPECT_NE(manager().get_handle("c"), nullptr);
  EXPECT_NE(manager().get_handle("d"), nullptr);
  EXPECT_EQ(manager().take_swept_runtime_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(log.count("info capacity sweeper: detached LRU attachment agent_id=a max=2"), 1) << log.text();
}

TEST_F(Sweeper, ALimitOfZeroKeepsOneRuntime) {
  started("a").last_activity_at = 900;
  started("b").last_activity_at = 950;
  close_loop();
  // The values become a threshold of 1800 and a limit of 1. Both runtimes are well under the
  // threshold, so only the capacity pass acts, and it stops the older one.
  finish(sweep_runtimes(manager(), SweeperSettings::from_values(std::nullopt, 0), 1000));
  EXPECT_EQ(manager().runtimes().size(), 1u);
  EXPECT_NE(manager().get_handle("b"), nullptr);
}

// A lock that counts how often the sweeper took it.
struct CountingLock {
  int taken = 0;
  int held = 0;
  // The returned pointer refers to this object without owning it; its deleter only lowers the held
  // count. The function captures this object too, so the lock must outlive the task and every
  // guard it handed out.
  ManagerLock function() {
    return [this]() -> boost::asio::awaitable<std::shared_ptr<void>> {
      ++taken;
      ++held;
      co_return std::shared_ptr<void>(static_cast<void*>(this), [this](void*) { --held; });
    };
  }
};

TEST_F(Sweeper, TheTaskSweepsAtOnceUnderTheLockAndEndsWhenCancelled) {
  testing::LogCapture log;
  started("a").last_activity_at = 100;
  CountingLock lock;
  boost::asio::cancellation_signal stop;
  bool ended = false;
  // The clock is fixed at 1000, which makes the runtime 900 seconds idle against a threshold of
  // 600, so the first sweep has something to queue.
  boost::asio::co_spawn(io_, run_runtime_sweeper(manager(), lock.function(), {600, 16}, [] { return 1000; }),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr error) {
                          ended = true;
                          // Rethrowing keeps a failure of the task from being lost: a cancellation
                          // that ended in an error would surface while the loop runs.
                          if (error) std::rethrow_exception(error);
                        }));
  settle();
  EXPECT_EQ(log.count("info attachment detach policy active threshold_secs=600 max_attachments=16"), 1)
      << log.text();
  EXPECT_EQ(lock.taken, 1) << "the first sweep is not at once";
  EXPECT_EQ(lock.held, 0) << "the lock is kept between sweeps";
  EXPECT_EQ(manager().take_graceful_detach_queue(), std::vector<std::string>{"a"});
  EXPECT_FALSE(ended);

  stop.emit(boost::asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(ended);
  // Cancelling ends the wait without one last sweep, so the lock is not taken again.
  EXPECT_EQ(lock.taken, 1);
}

}  // namespace
}  // namespace keshd::runtime::testing_ops
