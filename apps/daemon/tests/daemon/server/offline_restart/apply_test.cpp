// The main loop's handling of one restart plan, through the real
// apply_start_runtime over a real runtime manager with a fake agent backend.

#include "daemon/server/offline_restart/apply.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/server/offline_restart/fixture.hpp"
#include "daemon/server/runtime_lifecycle/fake_start_neighbours.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::offline_restart {
namespace {

using backend::records::BackendSessionAndParticipants;
using keshd::testing::drive;
using keshd::testing::LogCapture;
using keshd::testing::spawn;
using runtime_lifecycle::StartRuntimeError;
using Neighbours = runtime_lifecycle::testing::FakeNeighbours;

// Each test gets its own World, work directory, session store and neighbours, and sends one plan
// through apply(). The outcome is then read from the log lines, from the sessions the neighbours
// were told to catch up, and from the manager's runtimes and lock.
class ApplyOfflineRestart : public ::testing::Test {
 protected:
  ApplyOfflineRestart() : workdir_(world_.home_.keshd_home() / "work") {
    std::filesystem::create_directories(workdir_);
    // Only ws-1 has a root here, so a plan for another workspace id fails at the validation stage;
    // the "nobody" test depends on that.
    neighbours_.roots["ws-1"] = workdir_.string();
    world_.cloud->answer<BackendSessionAndParticipants>("fetch_session_with_participants", {});
  }

  void apply(OfflineRestartPlan plan) {
    // drive hands control back once the coroutine has finished, so the local deps outlive the work
    // that uses them.
    runtime_lifecycle::StartRuntimeDeps deps{*world_.manager, world_.cloud, store_,     store_path(),
                                             "daemon-actor",  "team-1",     neighbours_};
    drive(world_.io, spawn(world_.io, apply_offline_restart(std::move(plan), deps)));
  }

  // This module's events (the start logs its own steps too).
  static std::vector<std::string> own_lines(const LogCapture& logs) {
    std::vector<std::string> out;
    // The leading space ties the match to the word after the log level, so lines of
    // plan_auto_restart_offline_sessions, where an underscore comes before "auto", are left out.
    for (const std::string& line : logs.lines())
      if (line.find(" auto_restart_offline_sessions: ") != std::string::npos) out.push_back(line);
    return out;
  }

  std::filesystem::path store_path() { return world_.home_.keshd_home() / "runtimes.toml"; }

  // Session s1 with three unread messages and no fork; the 3 comes back as unread=3 in the
  // spawning line.
  static OfflineRestartPlan plan(std::string workspace_id = "ws-1") {
    return OfflineRestartPlan{"s1", std::move(workspace_id), kesh::AgentType::AGENT_TYPE_PI, 3, std::nullopt};
  }

  // Declared before workdir_, whose initialiser reads world_.home_; swapping the two would read a
  // home that is not yet built.
  testing::World<> world_;
  std::filesystem::path workdir_;
  config::session_store::SessionStore store_;
  Neighbours neighbours_;
};

TEST(OfflineRestartStartArgs, CarryThePlanAndNothingElse) {
  // The fork is filled in so that its comparison cannot pass on two empty values.
  const OfflineRestartPlan plan{"s1", "ws-1", kesh::AgentType::AGENT_TYPE_PI, 4,
                                std::pair<std::string, std::string>{"parent", "root"}};
  runtime_lifecycle::StartRuntimeArgs wanted;
  wanted.fork = plan.fork;
  wanted.workspace_id = "ws-1";
  wanted.session_id = "s1";
  wanted.agent_type = kesh::AgentType::AGENT_TYPE_PI;
  const runtime_lifecycle::StartRuntimeArgs args = start_args_for(plan);
  EXPECT_EQ(args.model, std::nullopt);
  EXPECT_EQ(args.fork, wanted.fork);
  EXPECT_EQ(args.workspace_id, wanted.workspace_id);
  EXPECT_EQ(args.session_id, wanted.session_id);
  EXPECT_EQ(args.agent_type, wanted.agent_type);
  EXPECT_EQ(args.worktree, "");
  EXPECT_EQ(args.initial_prompt, "");
  EXPECT_EQ(args.permission_mode, "");
  EXPECT_EQ(args.default_permission_mode, "");
  EXPECT_FALSE(args.reset_backend_binding);
  EXPECT_FALSE(args.remember_permission);
}

TEST_F(ApplyOfflineRestart, SpawnsTheRuntimeAndCatchesItUp) {
  world_.agent->attach_answers.push_back(
      runtime::backend::AcpStartupMetadata{{}, "acp-new", "gen-1", std::nullopt});
  LogCapture logs;
  apply(plan());
  // The order matters: the first line announces the start, the second follows once the runtime is
  // there. The runtime id equals the session id, s1.
  EXPECT_EQ(
      own_lines(logs),
      (std::vector<std::string>{
          "info auto_restart_offline_sessions: spawning runtime to drain offline messages session_id=s1 "
          "workspace_id=ws-1 backend=Pi unread=3",
          "info auto_restart_offline_sessions: runtime spawned, catchup_runtime engaged session_id=s1 "
          "runtime_id=s1"}));
  EXPECT_EQ(neighbours_.caught_up, std::vector<std::string>{"s1"});
  // try_lock succeeds only if the apply has given the manager's lock back.
  auto locked = world_.manager->try_lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->runtime_ids_for_session("s1"), std::vector<std::string>{"s1"});
}

TEST_F(ApplyOfflineRestart, ARuntimeThatStartedSincePlanningIsLeftAlone) {
  auto commands = world_.add_runtime("s1", workdir_.string(), "ws-1");
  LogCapture logs;
  apply(plan());
  // Checks the whole log instead of own_lines, so a step logged by the start itself would fail the
  // test too.
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"info auto_restart_offline_sessions: runtime already running; "
                                     "skipping session_id=s1"});
  EXPECT_TRUE(neighbours_.caught_up.empty());
  // The answer scripted in the constructor is no call; an entry here would mean the start had gone
  // on to the cloud.
  EXPECT_TRUE(world_.cloud->calls().empty());
  EXPECT_FALSE(world_.manager->is_locked());
}

TEST_F(ApplyOfflineRestart, AFailedStartIsLoggedWithItsStage) {
  LogCapture logs;
  apply(plan("nobody"));
  const std::vector<std::string> lines = own_lines(logs);
  // Two lines are needed before lines[1] is read: the spawning line comes first even when the
  // start then fails.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "warning auto_restart_offline_sessions: apply_start_runtime failed session_id=s1 error=\"resolve "
            "nobody: workspace not found\" stage=validation");
  EXPECT_TRUE(neighbours_.caught_up.empty());
  EXPECT_FALSE(world_.manager->is_locked());
}

}  // namespace
}  // namespace keshd::daemon::server::offline_restart
