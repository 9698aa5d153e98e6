/*
 * Binds the callbacks that agent commands need to the live daemon objects behind them. Each
 * callback holds a plain pointer to the server, the start services or the session messaging and
 * forwards its arguments when it is called. Most hand back the callee's awaitable for the command
 * to await, while the workspace lookup from a stored binding answers at once. Nothing is asked of
 * the cloud or the store while the set is being built.
 */
#include "daemon/server/rpc/agent_command_neighbours.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "daemon/server.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/peers_workspaces/lookups.hpp"
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"
#include "daemon/server/wiring/start_services.hpp"

namespace keshd::daemon::server::rpc {

AgentCommandNeighbours server_agent_command_neighbours(DaemonServer& server, wiring::StartServices& start,
                                                       messaging::SessionMessaging& messages) {
  // Pointers are taken so the closures capture them by value: they stay valid after this function
  // returns, for as long as the three objects live.
  DaemonServer* daemon = &server;
  wiring::StartServices* starts = &start;
  messaging::SessionMessaging* published = &messages;
  return AgentCommandNeighbours{
      // Read at each call, like the rest of the server's fields.
      .resolve_role =
          [daemon](std::string sender) {
            return runtime_lifecycle::resolve_role(daemon->backend, std::move(sender));
          },
      .apply_start_runtime =
          [starts](runtime_lifecycle::StartRuntimeArgs args) {
            return starts->apply_start_runtime(std::move(args));
          },
      .publish_session_event =
          [published](std::string runtime_id, kesh::SessionEvent event) {
            return published->publish_session_event(std::move(runtime_id), std::move(event));
          },
      .publish_runtime_detached =
          [published](std::string runtime_id) {
            return published->publish_runtime_detached(std::move(runtime_id));
          },
      .publish_runtime_state_by_id =
          [published](std::string runtime_id) {
            return published->publish_runtime_state_by_id(std::move(runtime_id));
          },
      .resolve_collab_workspace_id =
          [daemon](std::string session_id) {
            return peers_workspaces::resolve_collab_workspace_id(
                *daemon->backend, *daemon->workspace_resolver, daemon->actor_id, daemon->config.active_team,
                std::move(session_id));
          },
      // Only the store is read here; the attach is built for the lookup.
      .resolve_binding_workspace_for_cold_attach =
          [starts](std::string session_id, kesh::AgentType agent_type) {
            const wiring::StartState& state = starts->state();
            // Declared before the attach that is given it, so it is destroyed after it. Both can
            // be locals because the lookup returns a finished optional and no coroutine that might
            // still need them.
            runtime_lifecycle::PermissionModeMemory memory(state.session_store, state.session_store_path);
            runtime_lifecycle::BindingAttach attach(
                state.runtime_manager->async_lock(), state.runtime_manager->manager_for_stepwise_locking(),
                state.session_store, memory, state.backend,
                wiring::binding_attach_neighbours(state, starts->peers()));
            // The lookup takes the agent type as a 32-bit number, hence the cast from the enum.
            return attach.resolve_binding_workspace_for_cold_attach(
                session_id, static_cast<std::int32_t>(agent_type), std::nullopt);
          },
      .attach_collab_from_binding =
          [starts](runtime_lifecycle::AttachRequest request) {
            return starts->attach_collab_from_binding(std::move(request));
          },
  };
}

}  // namespace keshd::daemon::server::rpc
