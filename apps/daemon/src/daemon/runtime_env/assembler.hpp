#pragma once

// ExecutionContextAssembler: decides where and with what an agent runtime
// runs. From what a caller knows (a workspace id, a working directory, or a
// path whose workspace is wanted) it finds the workspace identity, checks
// that the working directory belongs to it, and assembles the spawn
// environment, giving an ExecutionContext or one error text.
//
// The workspace is found by the first rule that applies: a named workspace
// id; the workspace owning `parent_root`; the workspace owning the working
// directory; the actor's default workspace. A text argument counts as given
// only when it is not blank; the given text is used untrimmed.
//
// The assembler holds copies of the configuration's actor id, actor name and
// team id and shares the workspace resolver and the managed LLM source; it
// keeps no state and takes no lock, so it is built afresh for each use and
// two assemblies may run at once. Nothing is logged or retried here: the
// caller decides how to report an error.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/daemon_config.hpp"
#include "core/layout.hpp"
#include "daemon/runtime_env/managed_llm.hpp"
#include "daemon/runtime_env/runtime_context_assembler.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/models/permission_policy.hpp"
#include "workspace/resolver.hpp"

namespace keshd::daemon::runtime_env {

using runtime::ExecutionContext;
using runtime::SpawnRuntimeEnv;
using runtime::models::PermissionPolicy;
using workspace::resolver::WorkspaceIdentity;
using workspace::resolver::WorkspaceResolver;

// The prefix of a chat gateway session's binding workspace id.
inline constexpr std::string_view kGatewayWorkspacePrefix = "gateway:";

struct AssemblerSettings {
  std::string actor_id;
  std::string actor_name;
  std::optional<std::string> team_id;
};

// The actor's id and name and the active team, copied from the configuration.
AssemblerSettings settings_from_config(const config::DaemonConfig& config);

struct AssembleRequest {
  // A path whose owning workspace is to be used.
  std::optional<std::string> parent_root;
  // The workspace the caller names.
  std::optional<std::string> workspace_id;
  // The requested working directory; may be empty.
  std::string working_dir;
  // The session defaults to full access (chat gateways, main-session
  // worktrees, cron turns).
  bool full_access_default = false;
  // The policy decided for this start, if any.
  std::optional<PermissionPolicy> permission;
};

using ContextResult = std::expected<ExecutionContext, std::string>;

class ExecutionContextAssembler final : public RuntimeExecutionContextAssembler {
 public:
  // A null `managed_llm` means no managed provider: an empty state, no
  // gateway token and no AI proxy base.
  ExecutionContextAssembler(Layout layout, AssemblerSettings settings,
                            std::shared_ptr<WorkspaceResolver> resolver,
                            std::shared_ptr<ManagedLlmSource> managed_llm);

  // The configured team id trimmed; none when absent or blank.
  std::optional<std::string> configured_team_id() const;

  boost::asio::awaitable<ContextResult> assemble(AssembleRequest request);

  // The sessions adapter's form: no parent root, no full-access default, no permission.
  boost::asio::awaitable<ContextResult> assemble(std::string working_dir,
                                                 std::optional<std::string> workspace_id) override;

  // The context of a runtime resumed from a stored session binding. A
  // "gateway:" binding is assembled with full access by default, in the
  // workspace owning its stored directory, or, for a gateway scratch
  // directory outside every workspace, as the unscoped team-and-actor
  // context (no cloud call, no environment).
  boost::asio::awaitable<ContextResult> assemble_stored(std::string binding_workspace_id,
                                                        std::filesystem::path stored_working_dir);

  // The team of a workspace: the row's non-blank team id, else the
  // configured team. Never fails; an empty id skips the lookup.
  boost::asio::awaitable<std::optional<std::string>> resolve_workspace_team_id(std::string workspace_id);

  // The spawn environment of a worktree for prewarm: no working-directory
  // checks; an assembly error is returned as its message alone.
  boost::asio::awaitable<std::expected<SpawnRuntimeEnv, std::string>> assemble_spawn_runtime_env_for_worktree(
      std::string worktree, std::string workspace_id);

 private:
  boost::asio::awaitable<std::expected<WorkspaceIdentity, std::string>> find_identity(
      const AssembleRequest& request);
  boost::asio::awaitable<std::expected<void, std::string>> check_working_dir(
      const AssembleRequest& request, const WorkspaceIdentity& identity,
      const std::filesystem::path& working_dir);
  // Managed state, device MCP layer, gateway token, AI proxy base, then the
  // environment itself; an error is the assembly's message.
  boost::asio::awaitable<std::expected<SpawnRuntimeEnv, std::string>> spawn_env_for(
      std::filesystem::path root, std::optional<std::string> team);
  ContextResult unscoped_gateway_context(const std::filesystem::path& working_dir) const;

  Layout layout_;
  AssemblerSettings settings_;
  std::shared_ptr<WorkspaceResolver> resolver_;
  std::shared_ptr<ManagedLlmSource> managed_llm_;
};

}  // namespace keshd::daemon::runtime_env
