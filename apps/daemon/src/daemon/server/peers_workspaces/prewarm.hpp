#pragma once

// kick_prewarm_for_workspace: assembles a worktree's spawn environment and
// starts, in a detached task, the agent host of its workspace ahead of use.
// The task holds the runtime manager's lock while the backend prewarms, so
// starts and prompts wait for it; the caller never waits for the task.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "runtime/execution_context.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::peers_workspaces {

// The execution-context assembler's assemble_spawn_runtime_env_for_worktree.
using AssembleForWorktree =
    std::function<boost::asio::awaitable<std::expected<runtime::SpawnRuntimeEnv, std::string>>(
        std::string worktree, std::string workspace_id)>;

// Never fails: an assembly error is logged and the prewarm given up.
boost::asio::awaitable<void> kick_prewarm_for_workspace(
    AssembleForWorktree assemble, std::shared_ptr<runtime::SharedRuntimeManager> manager,
    std::string worktree, std::string workspace_id);

}  // namespace keshd::daemon::server::peers_workspaces
