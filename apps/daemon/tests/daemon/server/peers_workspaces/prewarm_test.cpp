/*
 * Checks that kicking a prewarm assembles the environment for a worktree and workspace id, then
 * passes it to the runtime manager in a detached task. A failed assembly ends it with one warning,
 * before the manager is touched. On success the kick returns at once, and the prewarm itself waits
 * for the manager's lock on the same io_context.
 */
#include "daemon/server/peers_workspaces/prewarm.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_agent_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "fakes/spawned.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/launch_config.hpp"

namespace keshd::daemon::server::peers_workspaces {
namespace {

namespace asio = boost::asio;

TEST(KickPrewarm, AssemblyFailureIsLoggedAndThePrewarmGivenUp) {
  // The pattern puts level and logger name before the message, since the test checks both.
  keshd::testing::LogCapture logs("%l [%n] %v");
  std::string asked;
  AssembleForWorktree assemble =
      [&](std::string worktree,
          std::string workspace_id) -> asio::awaitable<std::expected<runtime::SpawnRuntimeEnv, std::string>> {
    asked = worktree + " " + workspace_id;
    co_return std::unexpected(std::string("workspace ws-1 not found"));
  };
  // No manager: reaching the prewarm would crash.
  keshd::testing::run_awaitable(kick_prewarm_for_workspace(assemble, nullptr, "/w/a", "ws-1"));
  EXPECT_EQ(asked, "/w/a ws-1");
  ASSERT_EQ(logs.lines().size(), 1u) << logs.text();
  const std::string line = logs.lines()[0];
  EXPECT_NE(
      line.find("warning [keshd::daemon::server::runtime_env] prewarm-on-workspace-add: env assembly failed"),
      std::string::npos)
      << line;
  EXPECT_NE(line.find("worktree=/w/a"), std::string::npos) << line;
  EXPECT_NE(line.find("workspace ws-1 not found"), std::string::npos) << line;
}

TEST(KickPrewarm, DetachedTaskPrewarmsUnderTheManagersLockWithoutTheCallerWaiting) {
  quorval::testing::TempHome home;
  auto fake = std::make_unique<keshd::testing::FakeAgentBackend>();
  // Taken before the move below; the manager then owns the fake, so this pointer is good only
  // while the manager lives.
  keshd::testing::FakeAgentBackend* backend = fake.get();
  auto manager = std::make_shared<runtime::SharedRuntimeManager>(std::make_unique<runtime::RuntimeManager>(
      Layout(home.keshd_home()), runtime::default_launch_configs(), nullptr, std::move(fake)));
  AssembleForWorktree assemble =
      [](std::string, std::string) -> asio::awaitable<std::expected<runtime::SpawnRuntimeEnv, std::string>> {
    runtime::SpawnRuntimeEnv env;
    env.snapshot.bindings = {{"K", "v"}};
    env.force_override = true;
    co_return env;
  };
  asio::io_context io;
  // Locked before the kick is spawned, otherwise the detached task could prewarm during the first
  // drive.
  auto held = manager->try_lock();
  auto kick = keshd::testing::spawn(io, kick_prewarm_for_workspace(assemble, manager, "/w/a", "ws-1"));
  keshd::testing::drive(io, kick);  // returns while the manager is still held elsewhere
  EXPECT_TRUE(backend->calls.empty());
  held.reset();
  // The kick has already finished and says nothing about the detached task, so the loop is driven
  // until the fake records a call.
  ASSERT_TRUE(keshd::testing::drive_until(io, [&] { return !backend->calls.empty(); }));
  EXPECT_TRUE(backend->calls[0].starts_with("prewarm_workspace:workspace:ws-1;")) << backend->calls[0];
  EXPECT_TRUE(backend->calls[0].ends_with(";K;true;/w/a")) << backend->calls[0];
}

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces
