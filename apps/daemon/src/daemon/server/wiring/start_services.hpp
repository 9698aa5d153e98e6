#pragma once

// The server's real neighbours for a runtime start and a binding attach,
// over explicit references to the server's fields, and StartServices, the
// one object the main loop asks for a start, an offline restart or a chat
// gateway's cold attach.
//
// - Workspaces go through the workspace resolver (its error in debug form),
//   execution contexts through an ExecutionContextAssembler built afresh
//   for each use from the live configuration, the session through the
//   session manager the server holds at that moment (none while the team is
//   unknown), a pending skills refresh through the runtime supervisor when
//   the server has one, catch-up through the runtime cursor service.
// - What other subsystems publish or know (actor state, auto-granted
//   permissions, chat-gateway bindings, team links, refresh watchers,
//   app worktrees, session routing) comes in as StartPeers; every member
//   has a harmless default, and catch-up is skipped while no session
//   routing is plugged in.
// - The permission memory and the binding attach are built for each
//   operation over the store path the server holds then: the team wait may
//   move runtimes.toml to the adopted team's folder after this was built.
//
// Every reference in StartState must outlive the objects built from it.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "config/daemon_config.hpp"
#include "config/session_store.hpp"
#include "core/layout.hpp"
#include "daemon/runtime_cursor/session_routing.hpp"
#include "daemon/runtime_env/assembler.hpp"
#include "daemon/runtime_env/managed_llm.hpp"
#include "daemon/server/offline_restart/plan.hpp"
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"
#include "daemon/server/runtime_lifecycle/binding_attach.hpp"
#include "daemon/server/runtime_lifecycle/cold_attach.hpp"
#include "daemon/server/runtime_lifecycle/cold_start.hpp"
#include "runtime/shared_manager.hpp"
#include "workspace/resolver.hpp"

namespace keshd::daemon {
struct DaemonServer;
}
namespace keshd::daemon::collab {
class SessionManager;
}
namespace keshd::runtime::supervisor {
class RuntimeSupervisor;
}

namespace keshd::daemon::server::wiring {

// The server's fields a start reads and changes.
struct StartState {
  Layout layout;
  // Live: the team wait corrects the team and the actor in place.
  const config::DaemonConfig& config;
  std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager;
  std::shared_ptr<workspace::resolver::WorkspaceResolver> workspace_resolver;
  config::session_store::SessionStore& session_store;
  // Live: the team wait may point it at another team's runtimes.toml.
  const std::filesystem::path& session_store_path;
  // Replaced when the team is rebuilt; empty while it is unknown.
  const std::unique_ptr<collab::SessionManager>& session_manager;
  std::shared_ptr<backend::Backend> backend;
  // The daemon's own actor id.
  const std::string& actor_id;
  // Installed by the start-up; empty before.
  const std::shared_ptr<runtime::supervisor::RuntimeSupervisor>& runtime_supervisor;
  // The team's managed model provider; null for none.
  std::shared_ptr<runtime_env::ManagedLlmSource> managed_llm;
};

// Neighbours that live in other subsystems.
struct StartPeers {
  std::function<boost::asio::awaitable<void>()> publish_actor_state = []() -> boost::asio::awaitable<void> {
    co_return;
  };
  std::function<boost::asio::awaitable<void>(std::string session_id, std::vector<std::string> request_ids)>
      publish_auto_granted_permissions =
          [](std::string, std::vector<std::string>) -> boost::asio::awaitable<void> { co_return; };
  // Whether the session is bound to a chat gateway conversation.
  std::function<boost::asio::awaitable<bool>(std::string session_id)> session_has_gateway_binding =
      [](std::string) -> boost::asio::awaitable<bool> { co_return false; };
  // Creates (or, for an app workspace, removes) the workspace's team links.
  std::function<void(std::string team_id, std::filesystem::path workspace_path)> materialize_team_link =
      [](std::string, std::filesystem::path) {};
  // Registers the workspace with the refresh watchers, when the daemon has them.
  std::function<boost::asio::awaitable<void>(std::string workspace_id, std::string path, std::string team)>
      watch_workspace =
          [](std::string, std::string, std::string) -> boost::asio::awaitable<void> { co_return; };
  // Whether the path is the main-session worktree of a team app.
  std::function<bool(const std::filesystem::path&)> is_main_session_worktree =
      [](const std::filesystem::path&) { return false; };
  // Session message routing for catch-up; none skips catch-up.
  std::optional<runtime_cursor::SessionRouting> routing;
};

// Delivers what the runtime missed; false when nothing was delivered.
boost::asio::awaitable<bool> catchup_runtime(const StartState& state, const StartPeers& peers,
                                             std::string runtime_id);

// The binding attach's neighbours over the server state; both arguments
// must outlive the result.
runtime_lifecycle::BindingAttachNeighbours binding_attach_neighbours(const StartState& state,
                                                                     const StartPeers& peers);

class ServerStartNeighbours final : public runtime_lifecycle::StartNeighbours {
 public:
  // Both arguments must outlive this.
  ServerStartNeighbours(const StartState& state, const StartPeers& peers) : state_(state), peers_(peers) {}

  boost::asio::awaitable<std::expected<std::string, std::string>> resolve_workspace_root(
      std::string workspace_id) override;
  boost::asio::awaitable<std::optional<std::string>> workspace_id_for_path(std::string path) override;
  std::optional<std::filesystem::path> onboarded_default_workspace_dir() override;
  boost::asio::awaitable<void> watch_workspace(std::string workspace_id, std::string path,
                                               std::string team) override;

  bool has_session_manager() const override;
  std::expected<void, std::string> insert_session_from_backend(
      backend::records::BackendSessionAndParticipants session) override;
  boost::asio::awaitable<std::expected<void, std::string>> ensure_session_live_subscription(
      std::string session_id) override;

  boost::asio::awaitable<void> publish_actor_state() override;
  boost::asio::awaitable<bool> session_has_gateway_binding(std::string session_id) override;
  boost::asio::awaitable<void> publish_auto_granted_permissions(
      std::string session_id, std::vector<std::string> request_ids) override;
  boost::asio::awaitable<void> catchup_runtime(std::string runtime_id) override;

  boost::asio::awaitable<std::expected<std::optional<std::string>, runtime_lifecycle::StartRuntimeError>>
  attach_collab_from_binding(BindingAttach attach) override;

  boost::asio::awaitable<void> materialize_team_links(std::string workspace_id, std::string path) override;
  bool is_main_session_worktree(const std::string& path) override;

  boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> assemble_execution_context(
      std::string workspace_id, std::string working_dir, bool full_access_default,
      runtime::models::PermissionPolicy permission) override;

  boost::asio::awaitable<std::expected<void, std::string>> apply_pending_skills_refresh(
      std::string workspace_id, std::string path) override;

 private:
  const StartState& state_;
  const StartPeers& peers_;
};

class StartServices {
 public:
  StartServices(StartState state, StartPeers peers);
  StartServices(const StartServices&) = delete;
  StartServices& operator=(const StartServices&) = delete;

  // What apply_start_runtime needs, over the store path of this moment;
  // valid while this lives.
  runtime_lifecycle::StartRuntimeDeps start_deps();

  boost::asio::awaitable<runtime_lifecycle::StartRuntimeResult> apply_start_runtime(
      runtime_lifecycle::StartRuntimeArgs args);
  boost::asio::awaitable<void> apply_offline_restart(offline_restart::OfflineRestartPlan plan);
  boost::asio::awaitable<void> serve_cold_attach(runtime_lifecycle::ColdAttach request);
  boost::asio::awaitable<runtime_lifecycle::AttachResult> attach_collab_from_binding(
      runtime_lifecycle::AttachRequest request);

  // What session routing's cold start on a seat needs; valid while this
  // lives. A cold start names no thread fork.
  runtime_lifecycle::ColdStartNeighbours cold_start_neighbours();
  boost::asio::awaitable<runtime_lifecycle::SeatStart> cold_start_runtime_on_seat(std::string session_id);

  const StartState& state() const { return state_; }
  StartPeers& peers() { return peers_; }

 private:
  StartState state_;
  StartPeers peers_;
  ServerStartNeighbours neighbours_;
};

// An assembler over the state of this moment (the team wait may still change
// the actor and the team, so it is built for each use).
runtime_env::ExecutionContextAssembler assembler_of(const StartState& state);

// StartServices over the server's own fields; `server` must outlive it.
std::unique_ptr<StartServices> make_start_services(
    DaemonServer& server, Layout layout, StartPeers peers,
    std::shared_ptr<runtime_env::ManagedLlmSource> managed_llm = nullptr);

}  // namespace keshd::daemon::server::wiring
