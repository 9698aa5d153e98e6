// The scan task: the plans it hands to the main loop through the bounded
// queue, in list order, and what it does without a team or without a loop.

#include "daemon/server/offline_restart/scan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/offline_restart/fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::offline_restart {
namespace {

using backend::records::BackendSessionAndParticipants;
using backend::records::StoredMessage;
using keshd::testing::drive;
using keshd::testing::drive_until;
using keshd::testing::LogCapture;
using keshd::testing::receive_next;
using keshd::testing::spawn;
using testing::kAgent;
using testing::message;

// A team of `count` sessions, each with an unanswered mention.
void script_team(keshd::testing::FakeBackend& cloud, int count) {
  // Sessions differ only in their ids, which run s100, s101 and so on in list order; the other
  // scripted answers are shared by them all.
  backend::ActorSessionPage page;
  for (int i = 0; i < count; ++i)
    page.first.push_back(backend::ActorSessionRef{"s" + std::to_string(100 + i), std::nullopt});
  cloud.answer<backend::ActorSessionPage>("list_actor_session_ids", page);
  cloud.answer<std::optional<std::string>>("fetch_session_cursor", std::nullopt);
  cloud.answer<std::optional<std::string>>("get_session_binding", std::nullopt);
  // The message names kAgent as a mention, and that is what earns a session its plan. A test that
  // scripts the same message without the mention gets no plans.
  cloud.answer<std::vector<StoredMessage>>("messages_after_cursor",
                                           {message("m1", "alice", {std::string(kAgent)})});
  cloud.answer<std::optional<std::string>>("fetch_session_workspace", "ws-1");
  cloud.answer<BackendSessionAndParticipants>("fetch_session_with_participants", {});
}

// Whether a plan came before the queue ended.
bool receive_next_or_end(testing::World<>& world, OfflineRestartPlanReceiver& received) {
  // An empty result from receive() means the queue ended with nothing left in it, so false here
  // also proves that the sender was dropped.
  return drive(world.io, spawn(world.io, received.receive())).has_value();
}

OfflineRestartScanInputs inputs_of(testing::World<>& world, bool has_session_manager = true) {
  return OfflineRestartScanInputs{has_session_manager, std::string(kAgent), "team-1", world.cloud,
                                  world.manager};
}

// Twenty plans are sent into a queue that holds sixteen, so the scan has to wait with four still
// undelivered: s100 to s115 are queued, and s116 to s119 come later.
TEST(OfflineRestartScan, SendsEveryPlanInOrderWaitingWhileTheQueueIsFull) {
  testing::World<> world;
  script_team(*world.cloud, 20);
  auto [plans, received] = offline_restart_plan_queue();
  LogCapture logs;
  OfflineRestartPlanner planner(std::string(kAgent), "team-1", world.cloud, world.manager);
  auto scan = spawn(world.io, run_offline_restart_scan(std::move(planner), std::move(plans)));

  // Nobody receives: the scan stops with the queue full.
  drive_until(world.io, [&] { return logs.count("runtime(s)") == 1; });
  // The condition never holds, so this simply runs the loop for 100 ms, giving the scan time to
  // finish if it did not wait for room.
  drive_until(
      world.io, [] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(scan->done());
  EXPECT_EQ(logs.count("info auto_restart_offline_sessions: spawning 20 runtime(s) for sessions with offline "
                       "messages count=20"),
            1);

  // try_receive does not run the loop, so the waiting scan cannot refill the queue while it is
  // drained. That is why exactly sixteen plans come out, followed by Empty. It is not Closed,
  // because the scan still holds its sender.
  std::vector<std::string> sessions;
  for (int i = 0; i < 16; ++i) {
    auto queued = received.try_receive();
    ASSERT_TRUE(queued) << i;
    sessions.push_back(queued->session_id);
  }
  EXPECT_EQ(received.try_receive().error(), core::sync::TryReceiveError::Empty);
  // receive_next runs the loop, which lets the scan resume and send the remaining four.
  for (int i = 0; i < 4; ++i)
    sessions.push_back(receive_next(world.io, received).session_id);
  // The scan must run to its end before the last check, since its sender lives as long as the task
  // does.
  drive(world.io, scan);
  std::vector<std::string> wanted;
  for (int i = 0; i < 20; ++i)
    wanted.push_back("s" + std::to_string(100 + i));
  EXPECT_EQ(sessions, wanted);
  // The scan's sender is gone: the loop's plan arm ends.
  EXPECT_EQ(received.try_receive().error(), core::sync::TryReceiveError::Closed);
}

TEST(OfflineRestartScan, EndsWhenTheLoopIsGone) {
  testing::World<> world;
  script_team(*world.cloud, 3);
  auto [plans, received] = offline_restart_plan_queue();
  // Three plans would fit in the queue, so the closed receiver is what the scan meets here, not a
  // lack of room. The task must then return; drive waits for exactly that.
  received.close();
  OfflineRestartPlanner planner(std::string(kAgent), "team-1", world.cloud, world.manager);
  drive(world.io, spawn(world.io, run_offline_restart_scan(std::move(planner), std::move(plans))));
}

TEST(OfflineRestartScan, NothingToRestartEndsTheTaskSilently) {
  testing::World<> world;
  script_team(*world.cloud, 2);
  // This replaces the scripted answer with a message that mentions nobody, so both sessions are
  // listed but neither needs a restart.
  world.cloud->answer<std::vector<StoredMessage>>("messages_after_cursor", {message("m1", "alice")});
  auto [plans, received] = offline_restart_plan_queue();
  LogCapture logs;
  spawn_offline_restart_scan(world.io.get_executor(), inputs_of(world), std::move(plans));
  EXPECT_FALSE(receive_next_or_end(world, received));
  EXPECT_EQ(logs.count("info auto_restart_offline_sessions:"), 0);
}

TEST(OfflineRestartScan, WithoutASessionManagerNothingRuns) {
  testing::World<> world;
  script_team(*world.cloud, 2);
  auto [plans, received] = offline_restart_plan_queue();
  LogCapture logs;
  spawn_offline_restart_scan(world.io.get_executor(), inputs_of(world, false), std::move(plans));
  // The sender was dropped at once, before anything ran.
  EXPECT_EQ(received.try_receive().error(), core::sync::TryReceiveError::Closed);
  // Running whatever is ready shows that no task was left on the loop: one would have called the
  // backend or logged something.
  world.io.poll();
  EXPECT_TRUE(world.cloud->calls().empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(OfflineRestartScan, SpawnedScanDeliversItsPlans) {
  testing::World<> world;
  script_team(*world.cloud, 2);
  auto [plans, received] = offline_restart_plan_queue();
  spawn_offline_restart_scan(world.io.get_executor(), inputs_of(world), std::move(plans));
  // The workspace in the expected plan is the scripted ws-1, and the sessions arrive in list
  // order, s100 before s101.
  OfflineRestartPlan first = receive_next(world.io, received);
  EXPECT_EQ(first, (OfflineRestartPlan{"s100", "ws-1", kesh::AgentType::AGENT_TYPE_PI, 1, std::nullopt}));
  EXPECT_EQ(receive_next(world.io, received).session_id, "s101");
}

}  // namespace
}  // namespace keshd::daemon::server::offline_restart
