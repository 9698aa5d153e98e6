/*
 * Warms an agent backend for a workspace while its caller moves on. The environment is assembled
 * in the caller's own coroutine, and the part that needs the runtime manager's lock goes to a
 * detached one. The caller therefore waits for the assembly, but neither for the lock nor for the
 * prewarm.
 */
#include "daemon/server/peers_workspaces/prewarm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <utility>

#include "core/log.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::peers_workspaces {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_env";

// Detached: owns everything it uses.
asio::awaitable<void> prewarm_under_lock(std::shared_ptr<runtime::SharedRuntimeManager> manager,
                                         std::string worktree, std::string workspace_id,
                                         runtime::SpawnRuntimeEnv env) {
  // `locked` lives until the coroutine ends, so the whole prewarm runs under the lock and others
  // that need it wait. If locking fails, the prewarm is dropped without a log line.
  auto locked = co_await manager->lock();
  if (!locked) co_return;
  // Only the bindings are moved out of `env`, so force_override stays readable in whatever order
  // the arguments are evaluated.
  asio::awaitable<void> prewarm = (*locked)->prewarm_agent_backend_for_workspace(
      std::move(workspace_id), std::move(env.snapshot.bindings), env.force_override,
      std::filesystem::path(std::move(worktree)));
  co_await std::move(prewarm);
}

}  // namespace

asio::awaitable<void> kick_prewarm_for_workspace(AssembleForWorktree assemble,
                                                 std::shared_ptr<runtime::SharedRuntimeManager> manager,
                                                 std::string worktree, std::string workspace_id) {
  // Both strings are passed unmoved because the log line and the spawn below still need them.
  auto env = co_await assemble(worktree, workspace_id);
  if (!env) {
    log::warn(kLogTarget, "prewarm-on-workspace-add: env assembly failed",
              {{"worktree", worktree}, {"error", env.error()}});
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(
      executor,
      prewarm_under_lock(std::move(manager), std::move(worktree), std::move(workspace_id), std::move(*env)),
      asio::detached);
}

}  // namespace keshd::daemon::server::peers_workspaces

#pragma GCC diagnostic pop
