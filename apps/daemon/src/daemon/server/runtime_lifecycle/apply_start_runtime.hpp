#pragma once

// apply_start_runtime: the one operation by which a collaboration session
// gets its agent runtime on this daemon. It settles the workspace, keeps one
// live runtime per session (reuses a runtime serving the same workspace and
// agent type, leaves a mid-turn one running, stops the others), registers
// the session, resumes a stored backend session through its binding, and
// otherwise spawns a fresh runtime under the decided permission policy,
// sends the initial prompt and stores the new binding.
//
// Every runtime-manager step takes the manager's asynchronous lock for that
// step only. Nothing is rolled back on an error; the error carries the code
// and phase of start_error.hpp. Neighbours that live in other subsystems are
// reached through StartNeighbours.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/backend.hpp"
#include "config/session_store.hpp"
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"
#include "daemon/server/runtime_lifecycle/start_error.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

// The arguments of one start, as a runtime-start request prepares them.
struct StartRuntimeArgs {
  // Trimmed and non-blank when present.
  std::optional<std::string> model;
  // (parent session id, root message id) of a thread fork.
  std::optional<std::pair<std::string, std::string>> fork;
  std::string workspace_id;
  std::string worktree;
  std::string session_id;
  std::string initial_prompt;
  std::string permission_mode;
  std::string default_permission_mode;
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_CLAUDE_CODE;
  bool reset_backend_binding = false;
  bool remember_permission = false;
};

// What the start asks of the rest of the daemon.
class StartNeighbours {
 public:
  virtual ~StartNeighbours() = default;

  // Workspace resolver (it may ask the cloud): the workspace's root path, or
  // the resolver's error in its debug form.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_root(
      std::string workspace_id) = 0;
  // The workspace owning `path`, when one does.
  virtual boost::asio::awaitable<std::optional<std::string>> workspace_id_for_path(std::string path) = 0;
  // The onboarded team's default workspace directory, when there is one.
  virtual std::optional<std::filesystem::path> onboarded_default_workspace_dir() = 0;
  // Registers the workspace with the refresh watchers (when the daemon has them).
  virtual boost::asio::awaitable<void> watch_workspace(std::string workspace_id, std::string path,
                                                       std::string team) = 0;

  // Session manager: none when the daemon has no session manager.
  virtual bool has_session_manager() const = 0;
  virtual std::expected<void, std::string> insert_session_from_backend(
      backend::records::BackendSessionAndParticipants session) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> ensure_session_live_subscription(
      std::string session_id) = 0;

  // Event publishing.
  virtual boost::asio::awaitable<void> publish_actor_state() = 0;
  // Whether the session is bound to a chat gateway conversation.
  virtual boost::asio::awaitable<bool> session_has_gateway_binding(std::string session_id) = 0;
  virtual boost::asio::awaitable<void> publish_auto_granted_permissions(
      std::string session_id, std::vector<std::string> request_ids) = 0;
  // Catch the runtime up from its stored cursor.
  virtual boost::asio::awaitable<void> catchup_runtime(std::string runtime_id) = 0;

  // The binding attach: a runtime id, an error, or neither (go on fresh).
  struct BindingAttach {
    std::string session_id;
    std::string workspace_id;
    std::string initial_prompt;
    std::optional<std::string> model;
    std::string permission_mode;
    kesh::AgentType agent_type;
    bool remember_permission = false;
  };
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, StartRuntimeError>>
  attach_collab_from_binding(BindingAttach attach) = 0;

  // Team links and app worktrees.
  virtual boost::asio::awaitable<void> materialize_team_links(std::string workspace_id, std::string path) = 0;
  virtual bool is_main_session_worktree(const std::string& path) = 0;

  // The execution-context assembler, with no parent root.
  virtual boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>>
  assemble_execution_context(std::string workspace_id, std::string working_dir, bool full_access_default,
                             runtime::models::PermissionPolicy permission) = 0;

  // The workspace's pending skills refresh; an error text ends the start.
  virtual boost::asio::awaitable<std::expected<void, std::string>> apply_pending_skills_refresh(
      std::string workspace_id, std::string path) = 0;
};

// The state a start reads and changes.
struct StartRuntimeDeps {
  runtime::SharedRuntimeManager& manager;
  std::shared_ptr<keshd::backend::Backend> backend;
  config::session_store::SessionStore& session_store;
  std::filesystem::path session_store_path;
  std::string actor_id;
  std::optional<std::string> team_id;
  StartNeighbours& neighbours;
};

boost::asio::awaitable<StartRuntimeResult> apply_start_runtime(StartRuntimeDeps deps, StartRuntimeArgs args);

}  // namespace keshd::daemon::server::runtime_lifecycle
