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

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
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
#include "runtime/start_request.hpp"
#include "runtime/turn/checked_out_turn.hpp"
#include "runtime/turn_aggregator/aggregator.hpp"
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
  turn_aggregator::TurnAggregator* aggregator(std::string_view runtime_id);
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
  // Lists a runtime that the server detached (idle detach), for the tick to
  // drain with the swept ones.
  void note_detached_runtime(std::string runtime_id) { swept_runtime_ids_.push_back(std::move(runtime_id)); }
  std::vector<std::pair<std::string, std::string>> take_stopped_sessions() {
    return std::exchange(stopped_sessions_, {});
  }
  std::vector<std::string> take_graceful_detach_queue() { return std::exchange(graceful_detach_queue_, {}); }
  // Whether the table changed since the last call.
  bool take_table_changed() { return std::exchange(table_changed_, false); }

  // --- runtime operations (starting, stopping and idle detach, prompts and turns, message cursors)
  // Every failure is the Agent kind of KeshError; failures of the backend
  // pass through unchanged. The coroutines run with the caller holding the
  // daemon's lock on the manager across their waits (the backend's lock is
  // taken inside, around each backend call).

  // Attaches a backend session for the session and registers its runtime
  // (Active when an initial prompt was sent, else Idle); the runtime id.
  // Refused: a blank session id ("session_id is required to attach a
  // runtime"), a session that has a runtime ("session {} already has an
  // attachment on this daemon"). A failed start leaves nothing behind.
  boost::asio::awaitable<std::expected<std::string, KeshError>> start_runtime_with_model(RuntimeStart start);
  // Re-attaches the stored backend session of a session binding; `strict`
  // makes a session that cannot be resumed an error. The acp session id.
  boost::asio::awaitable<std::expected<std::string, KeshError>> resume_agent(
      ExecutionContext context, std::string session_id, std::string stored_backend_session_id,
      std::string workspace_id, kesh::AgentType agent_type, std::string initial_prompt, bool strict);
  // A chat gateway's runtime: the live attachment of the cloud session, or a
  // new one (a start that lost a race to a concurrent one reuses the winner).
  boost::asio::awaitable<std::expected<GatewaySession, KeshError>> create_gateway_session_with_model(
      GatewaySessionStart start);
  // The common tail of a start: validates the attached session, registers it
  // with the runtime context service and queues a pi initial prompt. On
  // failure the backend session is detached again.
  boost::asio::awaitable<std::expected<void, KeshError>> finalize_attached_session(
      kesh::AgentType agent_type, backend::AcpStartupMetadata metadata, std::string session_id,
      backend::CommandSender commands, std::string initial_prompt);
  // Delivers the workspace's configured system prompt to a started runtime:
  // in its instructions file, or queued as the standing context "system".
  std::expected<void, KeshError> apply_workspace_system_instructions(std::string_view runtime_id,
                                                                     const std::filesystem::path& workspace,
                                                                     kesh::AgentType agent_type);

  // Removes the runtime and detaches its backend session, waiting for the
  // acknowledgement at most the detach wait; the removed handle (the caller
  // drops it, closing its channels), or none for an unknown id. A turn in
  // flight is not cancelled first.
  boost::asio::awaitable<std::optional<RuntimeHandle>> stop_runtime(std::string runtime_id);
  // The daemon's exit: stops every runtime in turn, then every agent host
  // (under the backend's lock); the number of hosts removed. Logs
  // "local agent backends shut down for daemon exit". Never fails. Prewarms
  // asked for afterwards start nothing.
  boost::asio::awaitable<std::size_t> shutdown_for_exit();
  // Detaches a backend session that never became a runtime; touches no table.
  boost::asio::awaitable<void> detach_backend_session(backend::CommandSender commands,
                                                      std::string acp_session_id);
  // How long a detach waits for the backend's acknowledgement (5 s).
  void set_detach_ack_wait(std::chrono::steady_clock::duration wait) { detach_ack_wait_ = wait; }
  // (session id, acp session id) of the runtime, or none.
  std::optional<std::pair<std::string, std::string>> idle_detach_snapshot(std::string_view runtime_id) const;
  // The runtime exists and no caller has its turn checked out.
  bool can_graceful_idle_detach(std::string_view runtime_id) const;
  // Its aggregator started a turn that is still open (or the runtime is
  // Active): an idle detach must close it with a synthetic end.
  bool needs_synthetic_idle_detach(std::string_view runtime_id) const;
  // Marks the runtime's turn as ended by idle time-out (and by approval
  // time-out when one was pending), opening a turn record when none is open.
  void prepare_idle_timeout_detach(std::string_view runtime_id, bool approval_pending);
  // Stops the least recently active runtime without a turn in flight whose
  // turn is not checked out, sparing `excluded_session`; its id, or none.
  boost::asio::awaitable<std::optional<std::string>> evict_one_idle_attachment_for_capacity(
      std::string excluded_session);
  // The sweeper's three passes, with the manager held (runtime/sweeper.hpp).
  // Active runtimes whose turn is not checked out and whose tool deadline
  // is not later than `now`: their abandoned turns are released.
  boost::asio::awaitable<void> release_stuck_tool_turns(std::int64_t now);
  // Runtimes whose turn is not checked out and that have been idle for
  // `threshold_secs`: queued for a graceful detach; nothing is stopped.
  void evict_idle(std::int64_t now, std::uint64_t threshold_secs);
  // Beyond `max_attachments` runtimes, the least recently active ones (equal
  // times by id) are stopped, whatever their turn state.
  boost::asio::awaitable<void> evict_over_capacity(std::size_t max_attachments);

  // Puts the queued context (injected instructions, then silent messages) in
  // front of `text` and sends it; the ids of the silent messages it carried.
  // On failure the queued context is put back.
  boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>> send_prompt(
      std::string runtime_id, std::string text, std::vector<std::string> attachments);
  boost::asio::awaitable<std::expected<std::vector<std::string>, KeshError>> send_prompt_with_requester(
      std::string runtime_id, std::string text, std::vector<std::string> attachments,
      std::optional<std::string> requester_actor_id, std::optional<std::string> reply_to);
  // Sends `text` as given; the queued context stays queued.
  boost::asio::awaitable<std::expected<void, KeshError>> send_prompt_raw(
      std::string runtime_id, std::string text, std::vector<std::string> attachments,
      std::optional<std::string> requester_actor_id, std::optional<std::string> reply_to);
  boost::asio::awaitable<std::expected<void, KeshError>> cancel_by_acp_session(std::string acp_session_id);
  boost::asio::awaitable<std::expected<void, KeshError>> cancel_agent(std::string runtime_id);
  // Lends the runtime's event receiver to the caller for one turn.
  std::expected<turn::CheckedOutTurn, KeshError> checkout_turn_for_acp(std::string_view acp_session_id);
  // Gives it back; dropped when the runtime is gone meanwhile.
  void checkin_turn(std::string_view runtime_id, events::EventReceiver event_rx);
  // Someone holds the runtime's turn lock.
  bool turn_in_flight(std::string_view runtime_id) const;
  bool has_any_active_turn() const;
  // Every frame already queued for the runtimes the run loop polls (not
  // HTTP-owned, turn not checked out), in table order; never waits.
  std::vector<std::pair<std::string, events::AcpEventFrame>> poll_events();
  // The same for these runtimes, HTTP-owned or not.
  std::vector<std::pair<std::string, events::AcpEventFrame>> poll_events_for(
      const std::set<std::string, std::less<>>& runtime_ids);
  void set_available_commands(std::string_view runtime_id, std::vector<kesh::AcpAvailableCommand> commands);
  // Queues a standing instruction for the next prompt; a non-empty key
  // replaces what was queued under it.
  std::expected<void, KeshError> inject_context_for_runtime(std::string_view runtime_id, std::string_view key,
                                                            std::string_view text);

  // The runtime's message cursor from the participant record the cloud
  // keeps for this daemon's agent in the session; one cloud call.
  boost::asio::awaitable<void> seed_cursor_from_prior_runtime(std::string runtime_id,
                                                              std::optional<std::string> session_id);
  void set_session_cursor(std::string_view runtime_id, std::optional<std::string> cursor);
  void advance_message_cursor(std::string_view runtime_id, std::string_view message_id);
  // Cancels a turn that was given up, and stops the runtime when the turn
  // still occupies it (Active, or checked out).
  boost::asio::awaitable<void> release_after_abandoned_turn(std::string runtime_id);

  // --- supervisor (workspace reload and host refresh; runtime/manager_supervisor.cpp)

  // The ids of the workspace's runtimes (workspace_runtime_matches), in
  // table order.
  std::vector<std::string> workspace_runtime_ids(std::string_view workspace_ref,
                                                 std::string_view workspace_id) const;
  // The same, limited to Idle runtimes whose events are not checked out.
  std::vector<std::string> idle_workspace_runtime_ids(std::string_view workspace_ref,
                                                      std::string_view workspace_id) const;
  // Under the backend's lock: stops the hosts of the workspace's isolation
  // domain (the named domain of the workspace id); the answer is ignored.
  boost::asio::awaitable<void> request_workspace_host_refresh(std::string workspace_id);
  // Under the backend's lock: replaces every host; the count is ignored.
  boost::asio::awaitable<void> request_all_workspace_host_refreshes();
  // Under the backend's lock: replaces the pi hosts so new sessions pick up
  // changed provider credentials; the number of hosts stopped.
  boost::asio::awaitable<std::size_t> evict_agent_hosts_after_provider_auth_change();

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
      core::sync::AsyncLock manager_lock, RuntimeManager& manager, ExecutionContext context,
      std::chrono::milliseconds limit);
  // Starts the agent backend's host without a workspace; never fails. Both
  // prewarms do nothing once the manager has shut down for the exit.
  boost::asio::awaitable<void> prewarm_agent_backend();
  // Starts (or reuses) the host of the workspace's sessions; never fails.
  boost::asio::awaitable<void> prewarm_agent_backend_for_workspace(std::string domain,
                                                                   quorval::runtime_env::EnvMap env,
                                                                   bool force_env_override,
                                                                   std::filesystem::path worktree);

 private:
  std::map<std::string, RuntimeHandle, std::less<>> runtimes_;
  std::map<std::string, turn_aggregator::TurnAggregator, std::less<>> aggregators_;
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
  // Set by shutdown_for_exit: a prewarm task still running then must not
  // leave a host behind the daemon.
  bool shut_down_for_exit_ = false;

  // --- runtime operations
  std::chrono::steady_clock::duration detach_ack_wait_ = kDetachAckWait;

  // A runtime just registered by a start, and the model its agent reported
  // running with.
  struct Registered {
    RuntimeHandle* handle = nullptr;
    std::optional<std::string> current_model;
  };
  // What start_runtime_with_model and resume_agent share: checks the session
  // id, attaches, finalizes and registers the runtime.
  boost::asio::awaitable<std::expected<Registered, KeshError>> attach_and_register(RuntimeStart start,
                                                                                   bool resume_only);

  // --- permission answers, permission policy and models
  // Where record_catalog saves the catalog: the path it was loaded from.
  std::filesystem::path model_catalog_path_;
};

}  // namespace keshd::runtime
