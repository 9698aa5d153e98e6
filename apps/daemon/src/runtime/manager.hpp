#pragma once

// RuntimeManager: the daemon's table of agent runtimes. A runtime is one
// agent attached to one session in one workspace, reached through its
// RuntimeHandle; its id is the session id it was attached for, so a session
// has at most one runtime. The manager owns the handles, a turn aggregator
// per runtime, the launch configuration of each agent type, the one shared
// agent backend, the device model catalog, and links to the cloud backend,
// the runtime context service and the refresh coordinator.
//
// The daemon keeps one manager behind one asynchronous lock; every operation
// here runs while the caller holds it, and none waits. The manager has no
// lock of its own. Borrowed handles (pointers) are valid only while that lock
// is held. Invariants: a key of the table is never empty and equals its
// handle's agent_id; a runtime is in the table only after its backend session
// was attached, and has an aggregator exactly while it is there.
//
// Failures are the Agent kind of KeshError with a fixed lower-case message.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/agent_state.hpp"
#include "runtime/backend/agent_backend.hpp"
#include "runtime/backend/shared_backend.hpp"
#include "runtime/handle.hpp"
#include "runtime/launch_config.hpp"
#include "runtime/turn/aggregator.hpp"
#include "workspace/model_catalog/model_catalog.hpp"

namespace keshd::backend {
class Backend;  // backend/backend.hpp
}

namespace keshd::runtime::context {
class RuntimeContextService;  // runtime/context/service.hpp
}

namespace keshd::runtime::refresh {
class RuntimeRefreshCoordinator;  // runtime/refresh/coordinator.hpp
}

namespace keshd::runtime {

enum class WorkspaceOccupancy { Busy, Attached, Free };

class RuntimeManager {
 public:
  // Loads the device model catalog from its default path; empty tables and
  // queues; pi as the local agent type; no context service, no refresh
  // coordinator.
  RuntimeManager(const Layout& layout, LaunchConfigs launch_configs,
                 std::shared_ptr<keshd::backend::Backend> cloud_backend,
                 std::unique_ptr<backend::AgentBackend> agent_backend);

  RuntimeManager(const RuntimeManager&) = delete;
  RuntimeManager& operator=(const RuntimeManager&) = delete;

  // --- registration

  // Puts an attached runtime into the table under its agent_id with a new
  // turn aggregator, and marks the table changed. Refused (the handle comes
  // back) for an empty id or one already in the table.
  std::expected<void, RuntimeHandle> register_runtime(RuntimeHandle handle);

  void mark_http_owned(std::string_view runtime_id);
  bool is_http_owned(std::string_view runtime_id) const;

  // --- lookups

  RuntimeHandle* get_handle(std::string_view runtime_id);
  const RuntimeHandle* get_handle(std::string_view runtime_id) const;
  // None for an unknown runtime or one without a session id.
  std::optional<std::string> session_id_for_runtime(std::string_view runtime_id) const;
  // The runtime attached to that agent session; none for an empty id.
  std::optional<std::string> agent_id_by_acp_session(std::string_view acp_session_id) const;
  // [session id] when a runtime has that id, else empty.
  std::vector<std::string> runtime_ids_for_session(std::string_view session_id) const;
  std::optional<std::string> newest_runtime_id_for_session(std::string_view session_id) const;
  // "<actor>::<runtime id>" or "<runtime id>", as an actor may name it; none
  // when the actor may not act on that runtime.
  std::optional<std::string> resolve_command_agent_id(std::string_view reference,
                                                      std::string_view actor) const;
  std::optional<std::string> first_running_agent_id() const;
  std::optional<std::string> running_agent_id_for_collab_session(std::string_view session_id) const;
  // The newest runtime of the session that the actor may use.
  const RuntimeHandle* attachment_for_session_actor(std::string_view session_id,
                                                    std::string_view actor) const;

  // --- workspaces

  static bool workspace_runtime_matches(const RuntimeHandle& handle, std::string_view workspace_ref,
                                        std::string_view workspace_id);
  WorkspaceOccupancy workspace_occupancy(std::string_view workspace_ref, std::string_view workspace_id) const;
  std::optional<quorval::runtime_env::resolved_env::ResolvedEnvSnapshot> workspace_env_snapshot(
      std::string_view workspace_ref, std::string_view workspace_id) const;

  // --- turns

  // The runtime's turn aggregator, or null.
  turn::TurnAggregator* aggregator(std::string_view runtime_id);
  // Active, or its events checked out, or an open turn in its aggregator.
  bool runtime_has_active_turn(std::string_view runtime_id, const RuntimeHandle& handle) const;
  bool workspace_has_active_turn(std::string_view workspace_ref, std::string_view workspace_id) const;

  // --- agent types

  // The launch configuration the requested type runs with (always pi's).
  AgentLaunchConfig launch_config_for(kesh::AgentType agent_type) const;
  std::string local_backend_type() const;
  kesh::AgentType local_agent_type() const { return local_agent_type_; }

  // --- links

  // Installs the coordinator process-wide and keeps it, replacing any
  // earlier one.
  void attach_refresh_coordinator(std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator);
  const std::shared_ptr<refresh::RuntimeRefreshCoordinator>& refresh_coordinator() const {
    return refresh_coordinator_;
  }
  void set_context_service(std::shared_ptr<context::RuntimeContextService> service);
  const std::shared_ptr<context::RuntimeContextService>& context_service() const { return context_service_; }
  const std::shared_ptr<keshd::backend::Backend>& cloud_backend() const { return cloud_backend_; }
  const std::shared_ptr<backend::SharedAgentBackend>& agent_backend() const { return backend_; }

  // Registers the attached session with the runtime context service, when
  // one is set.
  void register_attached_session_context(kesh::AgentType agent_type,
                                         const backend::AcpStartupMetadata& metadata,
                                         std::string_view session_id, std::string_view runtime_id);
  // A pi session needs its session id, host generation id and backend
  // session id: "session context metadata incomplete for managed runtime".
  static std::expected<void, KeshError> validate_managed_session_metadata(
      kesh::AgentType agent_type, const backend::AcpStartupMetadata& metadata, std::string_view session_id);

  // --- records

  PerAgentRuntimeState& agent_state() { return agent_state_; }
  const PerAgentRuntimeState& agent_state() const { return agent_state_; }
  workspace::model_catalog::DeviceModelCatalog& model_catalog() { return model_catalog_; }
  const std::map<std::string, RuntimeHandle, std::less<>>& runtimes() const { return runtimes_; }

  // --- what the run loop takes on each tick

  std::vector<std::string> take_swept_runtime_ids() { return std::exchange(swept_runtime_ids_, {}); }
  std::vector<std::pair<std::string, std::string>> take_stopped_sessions() {
    return std::exchange(stopped_sessions_, {});
  }
  std::vector<std::string> take_graceful_detach_queue() { return std::exchange(graceful_detach_queue_, {}); }
  // Whether the table changed since the last call.
  bool take_table_changed() { return std::exchange(table_changed_, false); }

  // --- permission answers, permission policy and models (manager_permissions.cpp, manager_models.cpp)
  //
  // Answers find their runtime by the id recorded with the request; when that
  // runtime is gone and the table holds exactly one runtime, the answer goes
  // to that one. Commands go onto the runtime's command channel, waiting for
  // room; failures are the Agent kind of KeshError with the fixed texts below.

  // How long a policy switch waits for the backend's acknowledgement.
  static constexpr std::chrono::seconds kPermissionPolicyAckWait{5};
  // The limit the actor state publication gives the default workspace probe.
  static constexpr std::chrono::milliseconds kDefaultCatalogProbeLimit{2000};

  // The requested id when it is in the table, else the only runtime's id,
  // else none.
  std::optional<std::string> resolve_permission_runtime_key(std::string_view requested) const;
  // Sends AnswerQuestion. "agent {} not found", "agent has no ACP command
  // channel", "ACP command channel closed".
  boost::asio::awaitable<std::expected<void, KeshError>> answer_question_for_topic(std::string requested,
                                                                                   std::string request_id,
                                                                                   std::string answers,
                                                                                   std::string answered_by,
                                                                                   bool rejected);
  // Sends ResolvePermission, logging a retarget. "agent {} not found", "no
  // ACP command channel", "ACP command channel closed".
  boost::asio::awaitable<std::expected<void, KeshError>> resolve_permission_for_topic(
      std::string requested, std::string request_id, std::optional<std::string> option, bool allow);
  // Sends SetPermissionPolicy and waits up to `ack_wait` for the ids of the
  // requests the change approved. "agent {} not found", "session has no
  // acp_session_id yet", "no ACP command channel", "ACP command channel
  // closed", "session permission policy ack channel closed before reply",
  // "timed out waiting for session permission policy ack" (also logged). A
  // time-out does not undo the command.
  boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>> set_session_permission_policy(
      std::string runtime_id, bool full_access,
      std::chrono::steady_clock::duration ack_wait = kPermissionPolicyAckWait);

  // Sends SetModel ("<provider>/<model id>"); records nothing, the agent
  // confirms through its events. "agent {} not found", "no ACP command
  // channel", "ACP command channel closed".
  boost::asio::awaitable<std::expected<void, KeshError>> send_set_model(std::string runtime_id,
                                                                        std::string model);
  // Records the runtime's model. When it changed and the runtime has a
  // session, an owner and a non-blank model, the cloud's participant record
  // is updated by a task started on `executor`; nothing waits for it.
  void set_current_model(const boost::asio::any_io_executor& executor, std::string_view runtime_id,
                         std::string_view model);
  // Every model the catalog holds for the local backend type, worktrees in
  // ascending order, the first model of each id only.
  std::vector<kesh::ModelInfo> catalog_models() const;
  // Records the worktree's list for the local backend type and, when that
  // changed the catalog, saves it ("failed to persist model catalog" when
  // the save fails; memory keeps the new list).
  void record_catalog(std::string_view worktree, std::span<const kesh::ModelInfo> models);
  // Asks the backend for the models under the context's exact environment
  // and records a usable answer. Backend errors come back unchanged; the
  // answer comes back whether recorded or not.
  boost::asio::awaitable<std::expected<std::vector<kesh::ModelInfo>, KeshError>>
  probe_catalog_models_with_context(ExecutionContext context);
  // For a caller that does not hold the manager: the live list of the
  // default workspace within `limit` (which also bounds the wait for the
  // backend's lock), recorded when not empty; otherwise the persisted list
  // (the worktree's, else the first worktree's). `manager_lock` is the
  // daemon's lock around `manager`, taken only for the table reads and the
  // recording. A probe that misses the limit is abandoned.
  static boost::asio::awaitable<std::vector<kesh::ModelInfo>> probe_default_workspace_catalog_with_timeout(
      sync::AsyncLock manager_lock, RuntimeManager& manager, ExecutionContext context,
      std::chrono::milliseconds limit);
  // Starts (or reuses) the host of the workspace's sessions; never fails.
  boost::asio::awaitable<void> prewarm_agent_backend_for_workspace(std::string domain,
                                                                   quorval::runtime_env::EnvMap env,
                                                                   bool force_env_override,
                                                                   std::filesystem::path worktree);

 private:
  std::map<std::string, RuntimeHandle, std::less<>> runtimes_;
  std::map<std::string, turn::TurnAggregator, std::less<>> aggregators_;
  LaunchConfigs launch_configs_;
  std::shared_ptr<backend::SharedAgentBackend> backend_;
  PerAgentRuntimeState agent_state_;
  workspace::model_catalog::DeviceModelCatalog model_catalog_;
  std::shared_ptr<keshd::backend::Backend> cloud_backend_;
  std::vector<std::string> swept_runtime_ids_;
  // (runtime id, session id) of each stopped runtime that had a session.
  std::vector<std::pair<std::string, std::string>> stopped_sessions_;
  std::vector<std::string> graceful_detach_queue_;
  std::set<std::string, std::less<>> http_owned_;
  std::shared_ptr<refresh::RuntimeRefreshCoordinator> refresh_coordinator_;
  std::shared_ptr<context::RuntimeContextService> context_service_;
  kesh::AgentType local_agent_type_ = kesh::AgentType::AGENT_TYPE_PI;
  bool table_changed_ = false;

  // --- permission answers, permission policy and models
  // Where record_catalog saves the catalog: the path it was loaded from.
  std::filesystem::path model_catalog_path_;
};

}  // namespace keshd::runtime
