#pragma once

// DaemonServer: the daemon's central record. It owns every long-lived
// service of keshd for the life of the process; its fields are listed in the
// order they are released when the server is dropped.
//
// create builds it from the loaded configuration and the daemon home, in one
// fixed order, and binds no listener: without the active team's
// backend.toml it starts unclaimed (an empty DeferredBackend, an empty
// configured actor id replaced in memory by a random UUID); with one it
// installs the cloud client and refuses a backend.toml of another team. Its
// only network call is the MQTT bootstrap lookup. The chat gateways, the
// HTTP API, the runtime supervisor, the refresh machinery and the MQTT
// supervisor are installed later by run; every optional field starts absent
// and every main-loop receiver present.
//
// Shared state used by many tasks later: the runtime manager and the RPC
// client each sit behind an asynchronous lock, the RPC response cache behind
// another, the MQTT snapshot behind a read-write lock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "backend/deferred/deferred_backend.hpp"
#include "config/daemon_config.hpp"
#include "config/session_store.hpp"
#include "core/error.hpp"
#include "core/layout.hpp"
#include "core/sync/async_lock.hpp"
#include "core/sync/channel.hpp"
#include "cron/cron_service.hpp"
#include "cron/session_cache.hpp"
#include "daemon/collab/permission_manager.hpp"
#include "daemon/collab/rpc_client.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/server/cron/cron_turn_done.hpp"
#include "daemon/server/main_loop/shutdown_watch.hpp"
#include "daemon/server/peers_workspaces/recent_add.hpp"
#include "daemon/server/permission_sweep/chat_decision.hpp"
#include "daemon/server/runtime_lifecycle/cold_attach.hpp"
#include "history/store/event_history.hpp"
#include "http/live_events/live_tee.hpp"
#include "http/runtime_adapter/adapter.hpp"
#include "mqtt/publisher/mqtt_publisher.hpp"
#include "mqtt/supervisor/recovery.hpp"
#include "mqtt/supervisor/snapshot.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/types/topics.hpp"
#include "runtime/context/service.hpp"
#include "runtime/events/checked_out_turn_event.hpp"
#include "runtime/managed_llm/resolver.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/team_skills/reconciler.hpp"
#include "runtime/turn_trace/trace.hpp"
#include "sync/dispatch/dispatcher.hpp"
#include "workspace/resolver.hpp"

// Services that run installs; absent after construction.
namespace keshd::channels {
class ChannelManager;
}
namespace keshd::http::server {
class HttpHandle;
}
namespace keshd::runtime::refresh {
class RefreshWatchRegistry;
class RuntimeRefreshCoordinator;
}  // namespace keshd::runtime::refresh
namespace keshd::runtime::supervisor {
class RuntimeSupervisor;
class RefreshAutoApplyTask;
}  // namespace keshd::runtime::supervisor

namespace keshd::daemon {

// Room in the main-loop queues built here.
inline constexpr std::size_t kCheckedOutTurnEventCapacity = 1024;

// Recent RPC responses by request id, with the time each was stored.
struct RpcResponseCache {
  core::sync::AsyncLock lock;
  std::map<std::string, std::pair<std::chrono::steady_clock::time_point, quorval::RpcResponse>> entries;
};

struct DaemonServer {
  // Builds the server from the loaded configuration; `layout` names the
  // daemon home, `config_path` the daemon.toml the configuration came from
  // (the MQTT bootstrap writes a changed broker address back to it).
  static boost::asio::awaitable<std::expected<DaemonServer, KeshError>> create(
      config::DaemonConfig config, Layout layout, std::filesystem::path config_path);

  // Brings the local services up, waits for a team, a broker and a token,
  // connects the MQTT link, then runs the main loop until the shutdown
  // signal (a value on `shutdown`, or its closing), the control word
  // "shutdown" or the end of the MQTT supervisor; then stops in order.
  // `layout` is the daemon home the server was created for.
  boost::asio::awaitable<std::expected<void, KeshError>> run(server::main_loop::ShutdownReceiver shutdown,
                                                             Layout layout,
                                                             std::filesystem::path config_path);

  // The team wait's self-heal: adopts the team that daemon.toml on disk
  // names, with the actor id of that team's backend.toml.
  void adopt_team_from_disk(const Layout& layout);
  // Once the team is known: its topics, the RPC client's publisher and a new
  // session manager (absent when it cannot be built).
  void rebuild_for_team(const Layout& layout);

  // Hands the current publisher to the RPC client when its lock is free now;
  // does nothing while someone holds it.
  void refresh_rpc_client_publisher();

  // --- the fields, in declaration (and release) order

  // Team id and actor id corrected during construction and by run's team wait.
  config::DaemonConfig config;
  std::filesystem::path home;
  std::optional<mqtt::publisher::CommandReceiver> mqtt_command_rx;
  std::shared_ptr<mqtt::publisher::MqttPublisher> publisher;
  quorval::types::mqtt::Topics topics;
  std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager;
  // Pending permission requests and questions; used only by the main loop.
  collab::PermissionManager permissions;
  std::shared_ptr<workspace::resolver::WorkspaceResolver> workspace_resolver;
  sync::dispatch::SyncDispatcher sync_dispatcher;
  config::session_store::SessionStore session_store;
  std::filesystem::path session_store_path;
  history::store::EventHistory history;
  std::map<std::string, runtime::turn_trace::TurnTrace> turn_traces;
  // Present only while the team is known.
  std::unique_ptr<collab::SessionManager> session_manager;
  std::shared_ptr<backend::Backend> backend;
  // The same object as `backend`.
  std::shared_ptr<backend::deferred::DeferredBackend> deferred_backend;
  // The backend's actor id at construction; empty when unclaimed.
  std::string actor_id;
  std::shared_ptr<channels::ChannelManager> channel_manager;
  cron::CronSessionCache cron_sessions;
  cron::CronService cron;
  std::shared_ptr<runtime::refresh::RefreshWatchRegistry> refresh_watch;
  std::shared_ptr<runtime::refresh::RuntimeRefreshCoordinator> refresh_coordinator;
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> runtime_supervisor;
  // The supervisor's refresh auto-apply task, which the exit aborts.
  std::shared_ptr<runtime::supervisor::RefreshAutoApplyTask> refresh_auto_apply_task;
  // The sessions adapter of the HTTP API, built right after the supervisor.
  std::shared_ptr<http::runtime_adapter::RuntimeManagerAdapter> sessions_adapter;
  server::peers_workspaces::RecentWorkspaceAdds recent_workspace_adds;
  std::shared_ptr<std::atomic<bool>> mqtt_connected;
  std::optional<mqtt::supervisor::MqttRecoveryReceiver> mqtt_recovery_rx;
  mqtt::supervisor::MqttRecoveryHandle mqtt_recovery;
  std::shared_ptr<mqtt::supervisor::SharedSnapshot> mqtt_snapshot;
  std::shared_ptr<runtime::managed_llm::ManagedLlmResolver> managed_llm;
  http::live_events::LiveTeeSender live_tee;
  std::shared_ptr<collab::SharedRpcClient> rpc_client;
  std::shared_ptr<runtime::team_skills::TeamSkillReconciler> team_skills;
  std::shared_ptr<runtime::context::RuntimeContextService> context_service;
  std::shared_ptr<http::server::HttpHandle> http;
  std::shared_ptr<RpcResponseCache> rpc_response_cache;
  core::sync::Sender<server::cron::CronTurnDone> cron_turn_done_tx;
  std::optional<core::sync::Receiver<server::cron::CronTurnDone>> cron_turn_done_rx;
  runtime::events::CheckedOutTurnSender cron_turn_event_tx;
  std::optional<runtime::events::CheckedOutTurnReceiver> cron_turn_event_rx;
  core::sync::Sender<server::permission_sweep::ChatDecision> chat_decision_tx;
  std::optional<core::sync::Receiver<server::permission_sweep::ChatDecision>> chat_decision_rx;
  server::runtime_lifecycle::ColdAttachSender cold_attach_tx;
  std::optional<server::runtime_lifecycle::ColdAttachReceiver> cold_attach_rx;
};

}  // namespace keshd::daemon
