/*
 * Covers the housekeeping done by one main-loop tick: announcing detached runtimes, cancelling the
 * permissions of stopped ones, republishing the actor state and sweeping pending permissions. A
 * real runtime manager with fake backends supplies the state, and each recording callback adds a
 * line to calls_, so a test sees both what ran and in which order. Time comes from now_, which the
 * tests advance by hand, and the connected flag is shared with the tick.
 */
#include "daemon/server/main_loop/tick.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/manager.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::main_loop {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::spawn;

class Tick : public ::testing::Test {
 protected:
  // The order of the members matters: layout_ is built from home_, and the manager from layout_.
  Tick()
      : layout_(home_.keshd_home()),
        runtimes_(std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
            layout_, runtime::default_launch_configs(), std::make_shared<keshd::testing::FakeBackend>(),
            std::make_unique<keshd::testing::FakeAgentBackend>()))) {}

  // The lock is released on return, so the reference is not protected by it. Use it between ticks,
  // when nothing else runs on the manager, and not while the lock is held elsewhere.
  runtime::RuntimeManager& manager() {
    auto locked = runtimes_->try_lock();
    return **locked;
  }

  // The callbacks take their ids by value, which keeps them in the coroutine frame while it runs.
  // The clock reads now_ on each call, so moving now_ affects a MainLoopTick that already exists.
  TickServices services() {
    return TickServices{
        .runtimes = runtimes_,
        .mqtt_connected = connected_,
        .graceful_detach = [this](std::string id, bool emit) -> asio::awaitable<void> {
          calls_.push_back("detach " + id + (emit ? " loud" : " silent"));
          co_return;
        },
        .publish_runtime_detached = [this](std::string id) -> asio::awaitable<void> {
          calls_.push_back("detached " + id);
          co_return;
        },
        .cancel_session_pending_permissions = [this](std::string agent,
                                                     std::string session) -> asio::awaitable<void> {
          calls_.push_back("cancel " + agent + "/" + session);
          co_return;
        },
        .publish_actor_state = [this]() -> asio::awaitable<void> {
          calls_.push_back("actor state");
          co_return;
        },
        .sweep_pending_permissions = [this]() -> asio::awaitable<void> {
          calls_.push_back("sweep");
          co_return;
        },
        .coalesce_text_events = [](AgentEvents events) { return events; },
        .forward_agent_event = [this](std::string id,
                                      runtime::events::AcpEventFrame) -> asio::awaitable<void> {
          calls_.push_back("event " + id);
          co_return;
        },
        .clock = [this] { return now_; },
    };
  }

  // Runs a whole tick to its end, so calls_ is complete when this returns.
  void tick(MainLoopTick& tick) { drive(io_, spawn(io_, tick.run())); }

  quorval::testing::TempHome home_;
  Layout layout_;
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::string> calls_;
  asio::io_context io_;
};

TEST_F(Tick, OfflineOnlyDetachesSilentlyAndKeepsTheRestForLater) {
  MainLoopTick loop_tick(services());
  manager().note_detached_runtime("r-gone");
  connected_->store(false);
  // Ten seconds make the sweep due, yet the offline tick does not run it. Time stands still before
  // the second tick, so the sweep seen there was held over and not lost.
  now_ += std::chrono::seconds(10);
  tick(loop_tick);
  EXPECT_TRUE(calls_.empty());

  // Back online: what waited is announced now, and the sweep is due.
  connected_->store(true);
  tick(loop_tick);
  EXPECT_EQ(calls_, (std::vector<std::string>{"detached r-gone", "sweep"}));
}

TEST_F(Tick, AStoppedRuntimeHasItsPermissionsCancelledAndTheActorStateRepublished) {
  runtime::RuntimeHandle handle("r1", kesh::AgentType::AGENT_TYPE_PI, "/w/1", "ws-1");
  handle.session_id = "s1";
  ASSERT_TRUE(manager().register_runtime(std::move(handle)));
  (void)drive(io_, spawn(io_, manager().stop_runtime("r1")));
  // Built after the stop and ticked without moving the clock, so no sweep mixes into the expected
  // calls.
  MainLoopTick loop_tick(services());
  tick(loop_tick);
  // The cancellation comes before the actor state, so what is published already reflects it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"cancel r1/s1", "actor state"}));

  calls_.clear();
  tick(loop_tick);
  EXPECT_TRUE(calls_.empty()) << "everything was taken by the first tick";
}

TEST_F(Tick, TheSweepRunsOnTheFirstTickTwoSecondsAfterTheStartAndThenAtMostEveryTwoSeconds) {
  MainLoopTick loop_tick(services());
  // The third step brings the total to 1999 + 1 = 2000 ms and sweeps. After that, 1000 + 999 is
  // one millisecond short and the next 1 ms completes the two seconds again, so the interval is
  // counted from the last sweep.
  const std::vector<std::pair<int, bool>> steps = {{0, false},   {1999, false}, {1, true},   {1000, false},
                                                   {999, false}, {1, true},     {5000, true}};
  for (const auto& [advance_ms, swept] : steps) {
    // No runtime exists in this test, so after clearing, any recorded call can only be the sweep
    // of this tick.
    calls_.clear();
    now_ += std::chrono::milliseconds(advance_ms);
    tick(loop_tick);
    EXPECT_EQ(!calls_.empty(), swept) << "after +" << advance_ms << " ms";
  }
}

TEST_F(Tick, NoConnectedFlagCountsAsConnected) {
  // The reset must come before services(), which copies the pointer; the tick then holds a null
  // flag and still announces the detached runtime.
  connected_.reset();
  MainLoopTick loop_tick(services());
  manager().note_detached_runtime("r2");
  tick(loop_tick);
  EXPECT_EQ(calls_, (std::vector<std::string>{"detached r2"}));
}

}  // namespace
}  // namespace keshd::daemon::server::main_loop
