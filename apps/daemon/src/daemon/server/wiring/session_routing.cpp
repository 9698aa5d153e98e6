/*
 * Builds the session router's dependencies from the server's start services and plugs the router
 * into them. Its callbacks reach back into the same state: two go through the runtime manager, to
 * persist a cursor and to coalesce a session's runtimes, and two bring a runtime up for a session.
 * The resume path walks the stored bindings of a session and stops at the first one that attaches.
 */
#include "daemon/server/wiring/session_routing.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "daemon/runtime_cursor/catchup.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "daemon/server/peers_workspaces/lookups.hpp"
#include "daemon/server/runtime_lifecycle/coalesce.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::wiring {
namespace {

namespace asio = boost::asio;

// A cursor service is built for each call and lives in this frame until the await is done. The
// state pointer must stay valid that long.
asio::awaitable<void> persist_cursor(const StartState* state, std::string runtime_id,
                                     std::string message_id) {
  // Persisting routes nothing.
  runtime_cursor::RuntimeCursorService cursor(
      state->runtime_manager->async_lock(), state->runtime_manager->manager_for_stepwise_locking(),
      state->backend, state->actor_id, runtime_cursor::SessionRouting{});
  co_await cursor.persist_runtime_cursor(std::move(runtime_id), std::move(message_id));
}

asio::awaitable<std::vector<std::string>> coalesce(const StartState* state, std::string session_id) {
  co_return co_await runtime_lifecycle::coalesce_session_runtimes(
      state->runtime_manager->async_lock(), state->runtime_manager->manager_for_stepwise_locking(),
      std::move(session_id));
}

}  // namespace

// True means that one binding attached. False covers no binding for the session, no manager behind
// the lock, and no binding that attached.
asio::awaitable<bool> resume_historical_runtimes_for_session(StartServices& start, std::string session_id) {
  const StartState& state = start.state();
  std::vector<config::session_store::SessionBinding> bindings;
  // The matches are copied, so the loop below does not depend on the session store staying
  // unchanged while the coroutine is suspended.
  for (const auto& binding : state.session_store.bindings())
    if (binding.cloud_session_id == session_id) bindings.push_back(binding);
  if (bindings.empty()) co_return false;

  const std::optional<std::string> resolved = co_await peers_workspaces::resolve_collab_workspace_id(
      *state.backend, *state.workspace_resolver, state.actor_id, state.config.active_team, session_id);
  // An empty id counts as unresolved, and each binding then keeps its own workspace.
  const bool have_resolved = resolved && !resolved->empty();

  for (const auto& binding : bindings) {
    std::int32_t agent_type = binding.agent_type;
    // Zero stands for no recorded type and is replaced by the manager's local agent type. The lock
    // guard ends with this block, so it is not held during the attach below.
    if (agent_type == 0) {
      auto manager = co_await state.runtime_manager->lock();
      if (!manager) co_return false;
      agent_type = static_cast<std::int32_t>((*manager)->local_agent_type());
    }
    std::string workspace_id = binding.workspace_id;
    if (have_resolved) {
      // The resolved workspace selects among several bindings: with "w2" resolved and bindings for
      // "w1" and "w2", "w1" is skipped. A lone binding for "w1" is attached in "w2" instead, as
      // there is no other candidate.
      if (*resolved == binding.workspace_id || bindings.size() == 1)
        workspace_id = *resolved;
      else
        continue;
    }
    // Built apart: GCC 12 destroys an aggregate temporary inside co_await twice.
    runtime_lifecycle::AttachRequest request{
        .session_id = session_id,
        .workspace_id = workspace_id,
        .agent_type = agent_type,
        .log_label = std::string(runtime_lifecycle::attach_label::kSessionLive),
    };
    runtime_lifecycle::AttachResult attached = co_await start.attach_collab_from_binding(std::move(request));
    if (!attached) {
      // One failed binding is logged and passed over, so a later one can still bring the session
      // back.
      log::warn(messaging::kLogTarget, "resume_historical_runtimes_for_session: binding resume failed",
                {{"session_id", session_id},
                 {"workspace_id", workspace_id},
                 {"agent_type", std::to_string(agent_type)},
                 {"error", attached.error().message}});
      continue;
    }
    // A call that succeeds but yields false attached nothing, so the search goes on.
    if (*attached) co_return true;
  }
  co_return false;
}

// The callbacks capture raw pointers to the start services and their state, so both must outlive
// the router. The actor id and session manager are read at each call, so a later change is seen.
messaging::SessionRouterDeps session_router_deps(StartServices& start, SessionRouterPeers peers) {
  const StartState* state = &start.state();
  StartServices* services = &start;
  return messaging::SessionRouterDeps{
      .runtimes = state->runtime_manager,
      .backend = state->backend,
      .actor_id = [state] { return state->actor_id; },
      .support_owner = std::move(peers.support_owner),
      .persist_runtime_cursor =
          [state](std::string runtime_id, std::string message_id) {
            return persist_cursor(state, std::move(runtime_id), std::move(message_id));
          },
      .coalesce_session_runtimes =
          [state](std::string session_id) { return coalesce(state, std::move(session_id)); },
      .resume_historical_runtimes =
          [services](std::string session_id) {
            return resume_historical_runtimes_for_session(*services, std::move(session_id));
          },
      .cold_start_runtime_on_seat =
          [services](std::string session_id) {
            return services->cold_start_runtime_on_seat(std::move(session_id));
          },
      .session_manager = [state] { return state->session_manager.get(); },
      .post_system_notice = std::move(peers.post_system_notice),
  };
}

std::unique_ptr<messaging::SessionRouter> plug_session_router(StartServices& start,
                                                              SessionRouterPeers peers) {
  // The router must exist before the routing slot can be filled from it. Ownership goes to the
  // caller.
  auto router = std::make_unique<messaging::SessionRouter>(session_router_deps(start, std::move(peers)));
  start.peers().routing = router->session_routing();
  return router;
}

}  // namespace keshd::daemon::server::wiring

#pragma GCC diagnostic pop
