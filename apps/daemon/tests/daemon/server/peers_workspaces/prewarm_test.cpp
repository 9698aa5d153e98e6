#include "daemon/server/peers_workspaces/prewarm.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::daemon::server::peers_workspaces {
namespace {

namespace asio = boost::asio;

TEST(KickPrewarm, AssemblyFailureIsLoggedAndThePrewarmGivenUp) {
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

}  // namespace
}  // namespace keshd::daemon::server::peers_workspaces
