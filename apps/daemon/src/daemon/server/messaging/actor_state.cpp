// The actor's presence, rebuilt from the runtime manager and the permission
// manager on every call and published whole.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "daemon/server/messaging/session_messaging.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "runtime/handle.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {
namespace {

namespace asio = boost::asio;
using quorval::transport::publisher::PublisherError;

// The runtime manager's part of the presence, read under its lock.
struct RuntimeView {
  // Value-initialised, so a view that was never filled holds enum number 0 instead of an
  // indeterminate value.
  kesh::AgentType agent_type{};
  std::vector<kesh::ModelInfo> catalog;
  std::vector<kesh::LiveSession> live_sessions;
};

// Keeps the numbers 0 to 5 and turns any other into unknown: 5 stays as it is, while 6 or -1 is
// published as AGENT_STATUS_UNKNOWN.
kesh::AgentStatus stored_status(kesh::AgentStatus status) {
  const auto number = static_cast<std::int32_t>(status);
  return number >= 0 && number <= 5 ? status : kesh::AgentStatus::AGENT_STATUS_UNKNOWN;
}

// The caller must hold the manager's lock. Everything is copied into the view, so the result stays
// valid after the lock is released.
RuntimeView read_runtimes(const runtime::RuntimeManager& manager) {
  RuntimeView view{.agent_type = manager.local_agent_type(), .catalog = manager.catalog_models()};
  for (const auto& [id, handle] : manager.runtimes()) {
    // A runtime without a session id gives viewers nothing to attach to, so it is left out of the
    // live sessions.
    if (handle.session_id.empty()) continue;
    kesh::LiveSession live;
    live.session_id = handle.session_id;
    live.lifecycle = kesh::RuntimeLifecycle::RUNTIME_LIFECYCLE_ACTIVE;
    live.status = stored_status(handle.status);
    live.workspace_id = handle.workspace_id;
    live.worktree = handle.worktree;
    // The model is looked up by the runtime's key in the map, not by its session id.
    live.current_model = manager.agent_state().model_or_default(id);
    view.live_sessions.push_back(std::move(live));
  }
  return view;
}

}  // namespace

// Gathers the presence in steps so that the manager's lock is held only for the copy in
// read_runtimes. The slow parts, resolving the workspace, probing its models and publishing, run
// without it. Callers get an unavailable error when there is no team id or the lock wait is
// cancelled.
asio::awaitable<PublisherResult> SessionMessaging::publish_actor_state() {
  const quorval::types::mqtt::Topics topics = deps_.topics();
  // Before onboarding there is no state topic to publish on.
  if (topics.team_id().empty()) co_return std::unexpected(PublisherError::unavailable("no team id yet"));

  DefaultWorkspace workspace;
  if (deps_.default_workspace) workspace = co_await deps_.default_workspace();
  // The probe is handed the runtime manager's own lock, so it has to finish before this coroutine
  // takes that lock below.
  std::vector<kesh::ModelInfo> workspace_models = co_await default_workspace_models(workspace);

  RuntimeView view;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> manager = co_await deps_.runtimes.lock();
    if (!manager)
      co_return std::unexpected(PublisherError::unavailable("runtime manager lock wait cancelled"));
    view = read_runtimes(**manager);
  }
  // Runs after the lock is released, on the copied sessions. The pending lists may therefore be
  // slightly newer than the statuses beside them.
  for (kesh::LiveSession& live : view.live_sessions) {
    live.pending_permissions = deps_.permissions.pending_requests_for_session(live.session_id);
    live.pending_questions = deps_.permissions.pending_questions_for_session(live.session_id);
  }

  kesh::ActorPresence presence;
  presence.online = true;
  presence.fast_liveness = true;
  presence.backend_health = kesh::AgentHostHealth::AGENT_HOST_HEALTH_READY;
  presence.timestamp = runtime::unix_now();
  presence.display_name = deps_.display_name ? deps_.display_name() : std::string{};
  presence.active_agent_type = view.agent_type;
  presence.catalog_models = std::move(view.catalog);
  presence.live_sessions = std::move(view.live_sessions);
  presence.default_workspace_id = workspace.workspace_id;
  presence.default_worktree = workspace.worktree;
  presence.default_workspace_models = std::move(workspace_models);

  // Retained, so the broker hands the latest presence to a client that subscribes later. That is
  // why the message carries the full state and not a change.
  asio::awaitable<PublisherResult> publishing =
      deps_.publisher->publish(topics.actor_state(), presence.encode_to_bytes(), /*retain=*/true,
                               /*durable=*/true);
  co_return co_await std::move(publishing);
}

// An empty list is the answer for an unset worktree, a missing context callback and a failed
// context resolution alike. None of them stops the presence from going out.
asio::awaitable<std::vector<kesh::ModelInfo>> SessionMessaging::default_workspace_models(
    const DefaultWorkspace& workspace) {
  if (workspace.worktree.empty() || !deps_.assemble_execution_context)
    co_return std::vector<kesh::ModelInfo>{};
  std::expected<runtime::ExecutionContext, std::string> context =
      co_await deps_.assemble_execution_context(workspace.workspace_id, workspace.worktree);
  if (!context) {
    log::warn(kLogTarget, "default workspace catalog context resolution failed",
              {{"workspace_id", workspace.workspace_id},
               {"workspace", workspace.worktree},
               {"error", context.error()}});
    co_return std::vector<kesh::ModelInfo>{};
  }
  // The lock and the manager are passed separately, so the probe does its own locking instead of
  // relying on the caller. The probe limit bounds how long a presence publish can wait for the
  // models.
  co_return co_await runtime::RuntimeManager::probe_default_workspace_catalog_with_timeout(
      deps_.runtimes.async_lock(), deps_.runtimes.manager_for_stepwise_locking(), std::move(*context),
      catalog_probe_limit_);
}

// The id serves the log line only. The presence is rebuilt whole, so a runtime gone from the
// manager is simply absent from it, and a failed publish is not reported to the caller.
asio::awaitable<void> SessionMessaging::publish_runtime_detached(std::string runtime_id) {
  log::debug(kLogTarget, "runtime detached; publishing actor state", {{"agent_id", std::move(runtime_id)}});
  (void)co_await publish_actor_state();
}

asio::awaitable<void> SessionMessaging::publish_runtime_state_by_id(std::string runtime_id) {
  log::debug(kLogTarget, "runtime state changed; publishing actor state",
             {{"agent_id", std::move(runtime_id)}});
  (void)co_await publish_actor_state();
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
