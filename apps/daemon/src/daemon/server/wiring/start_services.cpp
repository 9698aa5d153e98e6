/*
 * Connects a runtime start, binding attach, offline restart or cold start to the subsystems that
 * carry it out. A StartServices call passes to a runtime_lifecycle or offline_restart function,
 * which calls back through its neighbours; these callbacks read the one StartState and StartPeers
 * that StartServices owns. Resolver, session manager and supervisor errors become plain strings on
 * the way back. Assemblers, cursor services, permission memories and attaches are locals of the
 * coroutine that uses them, so each operation works from the state at its own start.
 */
#include "daemon/server/wiring/start_services.hpp"

#include <utility>
#include <variant>

#include "config/global_team_store.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/runtime_cursor/catchup.hpp"
#include "daemon/runtime_env/assembler.hpp"
#include "daemon/server.hpp"
#include "daemon/server/offline_restart/apply.hpp"
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"
#include "runtime/supervisor/supervisor.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::wiring {
namespace {

namespace fs = std::filesystem;
using runtime_lifecycle::AttachRequest;
using runtime_lifecycle::AttachResult;
using runtime_lifecycle::BindingAttach;
using runtime_lifecycle::PermissionModeMemory;

// Takes the id by value and the state by pointer because the neighbour lambdas return this
// awaitable without awaiting it: the lambda's own parameter is gone by the time the body runs, so
// the frame must own the string. The state itself must outlive the wait.
boost::asio::awaitable<std::expected<fs::path, std::string>> resolve_root(const StartState* state,
                                                                          std::string workspace_id) {
  auto resolved = co_await state->workspace_resolver->resolve(std::move(workspace_id));
  if (!resolved) co_return std::unexpected(resolved.error().debug_string());
  co_return resolved->root;
}

// Has to be a coroutine: the assembler is a local that must survive until its own awaitable
// finishes. Returning that awaitable from a plain function would destroy the assembler first.
boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>> assemble_stored(
    const StartState* state, std::string workspace_id, fs::path resolved_path) {
  runtime_env::ExecutionContextAssembler assembler = assembler_of(*state);
  co_return co_await assembler.assemble_stored(std::move(workspace_id), std::move(resolved_path));
}

// The peer function is looked up when the awaitable runs, not when the neighbours are built, so
// one set later through StartServices::peers() is used.
boost::asio::awaitable<void> publish_state(const StartPeers* peers) {
  co_await peers->publish_actor_state();
}

boost::asio::awaitable<bool> catchup(const StartState* state, const StartPeers* peers,
                                     std::string runtime_id) {
  co_return co_await catchup_runtime(*state, *peers, std::move(runtime_id));
}

// The permission memory and the attach live in this frame, over the store
// path of this moment.
boost::asio::awaitable<AttachResult> attach_from_binding(const StartState& state, const StartPeers& peers,
                                                         AttachRequest request) {
  // Declared before the attach that is given it, so it is destroyed after it.
  PermissionModeMemory memory(state.session_store, state.session_store_path);
  BindingAttach attach(state.runtime_manager->async_lock(),
                       state.runtime_manager->manager_for_stepwise_locking(), state.session_store, memory,
                       state.backend, binding_attach_neighbours(state, peers));
  // Awaiting here, instead of handing the awaitable on, keeps both locals alive until the attach
  // has ended.
  co_return co_await attach.attach_collab_from_binding(std::move(request));
}

// The start a cold start asks for; it never names a thread fork.
runtime_lifecycle::StartRuntimeArgs start_args_of(runtime_lifecycle::ApplyStartRuntimeRequest request) {
  // Fields are moved over one by one. A field left out here keeps its StartRuntimeArgs default, so
  // anything added to ApplyStartRuntimeRequest must be added here too or the start will not see
  // it.
  runtime_lifecycle::StartRuntimeArgs args;
  args.model = std::move(request.model);
  args.workspace_id = std::move(request.workspace_id);
  args.worktree = std::move(request.worktree);
  args.session_id = std::move(request.session_id);
  args.initial_prompt = std::move(request.initial_prompt);
  args.permission_mode = std::move(request.permission_mode);
  // The device default travels beside the requested mode; neither replaces the other here, even
  // when the requested one is unset.
  args.default_permission_mode = std::move(request.device_permission_default);
  // The number crosses unchanged; ServerStartNeighbours::attach_collab_from_binding casts the
  // other way, to int32.
  args.agent_type = static_cast<kesh::AgentType>(request.agent_type);
  args.reset_backend_binding = request.reset_backend_binding;
  args.remember_permission = request.remember_permission;
  return args;
}

}  // namespace

// The settings are computed from the configuration at this call, so an assembler kept across a
// team change would go on with the earlier ones. A null managed_llm is passed along as it is.
runtime_env::ExecutionContextAssembler assembler_of(const StartState& state) {
  return runtime_env::ExecutionContextAssembler(state.layout, runtime_env::settings_from_config(state.config),
                                                state.workspace_resolver, state.managed_llm);
}

boost::asio::awaitable<bool> catchup_runtime(const StartState& state, const StartPeers& peers,
                                             std::string runtime_id) {
  // Guards the dereference of the routing below. The caller gets the same false as when there was
  // nothing to deliver and cannot tell the two apart.
  if (!peers.routing) co_return false;
  runtime_cursor::RuntimeCursorService cursor(state.runtime_manager->async_lock(),
                                              state.runtime_manager->manager_for_stepwise_locking(),
                                              state.backend, state.actor_id, *peers.routing);
  co_return co_await cursor.catchup_runtime(std::move(runtime_id));
}

runtime_lifecycle::BindingAttachNeighbours binding_attach_neighbours(const StartState& state,
                                                                     const StartPeers& peers) {
  // Pointers are captured by value so the closures refer to the shared objects. A captured copy of
  // the peers would miss routing plugged in later and leave catch-up skipped.
  const StartState* s = &state;
  const StartPeers* p = &peers;
  return runtime_lifecycle::BindingAttachNeighbours{
      .resolve_workspace = [s](std::string workspace_id) { return resolve_root(s, std::move(workspace_id)); },
      .assemble_stored_execution_context =
          [s](std::string workspace_id, fs::path resolved_path) {
            return assemble_stored(s, std::move(workspace_id), std::move(resolved_path));
          },
      .is_main_session_worktree = [p](const fs::path& path) { return p->is_main_session_worktree(path); },
      .session_has_gateway_binding =
          [p](std::string session_id) { return p->session_has_gateway_binding(std::move(session_id)); },
      // The runtime's state travels in the actor state.
      .publish_runtime_state_by_id = [p](std::string) { return publish_state(p); },
      .catchup_runtime = [s, p](std::string runtime_id) { return catchup(s, p, std::move(runtime_id)); },
  };
}

// ---- ServerStartNeighbours ---------------------------------------------------

boost::asio::awaitable<std::expected<std::string, std::string>> ServerStartNeighbours::resolve_workspace_root(
    std::string workspace_id) {
  // The StartNeighbours interface speaks strings, so the path is converted on success; the
  // resolver's error text passes through unchanged.
  auto root = co_await resolve_root(&state_, std::move(workspace_id));
  if (!root) co_return std::unexpected(std::move(root.error()));
  co_return root->string();
}

boost::asio::awaitable<std::optional<std::string>> ServerStartNeighbours::workspace_id_for_path(
    std::string path) {
  co_return co_await state_.workspace_resolver->id_for_path(fs::path(std::move(path)));
}

std::optional<fs::path> ServerStartNeighbours::onboarded_default_workspace_dir() {
  return config::global_team_store::onboarded_default_workspace_dir(state_.layout);
}

boost::asio::awaitable<void> ServerStartNeighbours::watch_workspace(std::string workspace_id,
                                                                    std::string path, std::string team) {
  co_await peers_.watch_workspace(std::move(workspace_id), std::move(path), std::move(team));
}

// Reads the server's pointer through a reference, so the answer may differ from one call to the
// next. The two methods below therefore test it again and do not rely on an earlier true.
bool ServerStartNeighbours::has_session_manager() const {
  return state_.session_manager != nullptr;
}

std::expected<void, std::string> ServerStartNeighbours::insert_session_from_backend(
    backend::records::BackendSessionAndParticipants session) {
  // A missing manager is an error here, since the session cannot be stored, while the live
  // subscription below treats the same case as success.
  if (!state_.session_manager) return std::unexpected(std::string("no session manager"));
  auto inserted = state_.session_manager->insert_session_from_backend(std::move(session));
  if (!inserted) return std::unexpected(inserted.error().message());
  return {};
}

boost::asio::awaitable<std::expected<void, std::string>>
ServerStartNeighbours::ensure_session_live_subscription(std::string session_id) {
  // With no manager there is nothing to subscribe, and the caller sees success, not a failed step.
  if (!state_.session_manager) co_return std::expected<void, std::string>{};
  auto subscribed = co_await state_.session_manager->ensure_session_live_subscription(std::move(session_id));
  if (!subscribed) co_return std::unexpected(subscribed.error().debug_string());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<void> ServerStartNeighbours::publish_actor_state() {
  co_await peers_.publish_actor_state();
}

// Not a coroutine itself: the peer is called at once and its awaitable handed on, so nothing local
// to this method may be needed afterwards.
boost::asio::awaitable<bool> ServerStartNeighbours::session_has_gateway_binding(std::string session_id) {
  return peers_.session_has_gateway_binding(std::move(session_id));
}

boost::asio::awaitable<void> ServerStartNeighbours::publish_auto_granted_permissions(
    std::string session_id, std::vector<std::string> request_ids) {
  co_await peers_.publish_auto_granted_permissions(std::move(session_id), std::move(request_ids));
}

// The interface has no result, so whether anything was delivered is dropped. The wiring::
// qualifier is needed because this member hides the free function of the same name.
boost::asio::awaitable<void> ServerStartNeighbours::catchup_runtime(std::string runtime_id) {
  (void)co_await wiring::catchup_runtime(state_, peers_, std::move(runtime_id));
}

// BindingAttach in this signature is the plain record inherited from StartNeighbours, not the
// runtime_lifecycle class that the using declaration above names.
boost::asio::awaitable<std::expected<std::optional<std::string>, runtime_lifecycle::StartRuntimeError>>
ServerStartNeighbours::attach_collab_from_binding(BindingAttach attach) {
  // The log label and the strict resume are fixed here because the record does not carry them; the
  // remaining values come from the start.
  AttachRequest request{
      .session_id = std::move(attach.session_id),
      .workspace_id = std::move(attach.workspace_id),
      .agent_type = static_cast<std::int32_t>(attach.agent_type),
      .model = std::move(attach.model),
      .initial_prompt = std::move(attach.initial_prompt),
      .permission_mode = std::move(attach.permission_mode),
      .log_label = std::string(runtime_lifecycle::attach_label::kRuntimeStart),
      .strict_resume = true,
      .remember_permission = attach.remember_permission,
  };
  co_return co_await attach_from_binding(state_, peers_, std::move(request));
}

boost::asio::awaitable<void> ServerStartNeighbours::materialize_team_links(std::string workspace_id,
                                                                           std::string path) {
  runtime_env::ExecutionContextAssembler assembler = assembler_of(state_);
  // The team is looked up from the workspace id first; a workspace without one gets no link call
  // and no error.
  std::optional<std::string> team = co_await assembler.resolve_workspace_team_id(std::move(workspace_id));
  if (team) peers_.materialize_team_link(std::move(*team), fs::path(std::move(path)));
}

bool ServerStartNeighbours::is_main_session_worktree(const std::string& path) {
  return peers_.is_main_session_worktree(fs::path(path));
}

boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>>
ServerStartNeighbours::assemble_execution_context(std::string workspace_id, std::string working_dir,
                                                  bool full_access_default,
                                                  runtime::models::PermissionPolicy permission) {
  runtime_env::ExecutionContextAssembler assembler = assembler_of(state_);
  // Unlike assemble_stored, which takes just the id and the path, this passes on the access
  // default and the permission chosen for the start.
  runtime_env::AssembleRequest request{
      .parent_root = std::nullopt,
      .workspace_id = std::move(workspace_id),
      .working_dir = std::move(working_dir),
      .full_access_default = full_access_default,
      .permission = permission,
  };
  co_return co_await assembler.assemble(std::move(request));
}

boost::asio::awaitable<std::expected<void, std::string>> ServerStartNeighbours::apply_pending_skills_refresh(
    std::string workspace_id, std::string path) {
  // A copy of the shared pointer, not the reference in the state, keeps the supervisor alive
  // across the wait even if the server's pointer is replaced meanwhile.
  std::shared_ptr<runtime::supervisor::RuntimeSupervisor> supervisor = state_.runtime_supervisor;
  // Before the supervisor is installed no refresh can be applied, and the start goes on as after a
  // successful one.
  if (!supervisor) co_return std::expected<void, std::string>{};
  // A refresh deferred by an active turn is not an error: the start goes on.
  auto applied =
      co_await supervisor->apply_pending_skills_refresh(std::move(workspace_id), fs::path(std::move(path)));
  if (!applied) co_return std::unexpected(applied.error().display());
  co_return std::expected<void, std::string>{};
}

// ---- StartServices -------------------------------------------------------------

StartServices::StartServices(StartState state, StartPeers peers)
    : state_(std::move(state)), peers_(std::move(peers)), neighbours_(state_, peers_) {}

// Dereferences the runtime manager, so it must not be null. The active team is read at each call,
// and the neighbours refer to this object's own state_ and peers_, which ties the result to its
// lifetime.
runtime_lifecycle::StartRuntimeDeps StartServices::start_deps() {
  return runtime_lifecycle::StartRuntimeDeps{
      .manager = *state_.runtime_manager,
      .backend = state_.backend,
      .session_store = state_.session_store,
      .session_store_path = state_.session_store_path,
      .actor_id = state_.actor_id,
      .team_id = state_.config.active_team,
      .neighbours = neighbours_,
  };
}

// The temporary deps live until the co_await completes, because they belong to the same full
// expression.
boost::asio::awaitable<runtime_lifecycle::StartRuntimeResult> StartServices::apply_start_runtime(
    runtime_lifecycle::StartRuntimeArgs args) {
  co_return co_await runtime_lifecycle::apply_start_runtime(start_deps(), std::move(args));
}

// Restarts get the same deps as a plain start, so a change to start_deps affects both.
boost::asio::awaitable<void> StartServices::apply_offline_restart(offline_restart::OfflineRestartPlan plan) {
  co_await offline_restart::apply_offline_restart(std::move(plan), start_deps());
}

// Repeats the set-up of attach_from_binding because it ends in a different method of the attach;
// keep the two in step when the constructor arguments change.
boost::asio::awaitable<void> StartServices::serve_cold_attach(runtime_lifecycle::ColdAttach request) {
  PermissionModeMemory memory(state_.session_store, state_.session_store_path);
  BindingAttach attach(state_.runtime_manager->async_lock(),
                       state_.runtime_manager->manager_for_stepwise_locking(), state_.session_store, memory,
                       state_.backend, binding_attach_neighbours(state_, peers_));
  co_await attach.serve_cold_attach(std::move(request));
}

// The request goes through untouched: here the caller picks the log label and strict_resume, which
// the neighbour method of the same name sets itself.
boost::asio::awaitable<AttachResult> StartServices::attach_collab_from_binding(AttachRequest request) {
  co_return co_await attach_from_binding(state_, peers_, std::move(request));
}

// A cold start comes back into this object: the seat start calls apply_start_runtime here, which
// converts the request through start_args_of and then runs as an ordinary start with fresh
// start_deps.
runtime_lifecycle::ColdStartNeighbours StartServices::cold_start_neighbours() {
  const StartState* s = &state_;
  StartServices* self = this;
  return runtime_lifecycle::ColdStartNeighbours{
      .resolve_workspace = [s](std::string workspace_id) { return resolve_root(s, std::move(workspace_id)); },
      .apply_start_runtime =
          [self](runtime_lifecycle::ApplyStartRuntimeRequest request) {
            return self->apply_start_runtime(start_args_of(std::move(request)));
          },
  };
}

boost::asio::awaitable<runtime_lifecycle::SeatStart> StartServices::cold_start_runtime_on_seat(
    std::string session_id) {
  co_return co_await runtime_lifecycle::cold_start_runtime_on_seat(
      state_.runtime_manager->async_lock(), state_.runtime_manager->manager_for_stepwise_locking(),
      state_.backend, cold_start_neighbours(), std::move(session_id));
}

std::unique_ptr<StartServices> make_start_services(
    DaemonServer& server, Layout layout, StartPeers peers,
    std::shared_ptr<runtime_env::ManagedLlmSource> managed_llm) {
  // The configuration, session store, store path, session manager, actor id and supervisor are
  // bound by reference and follow later changes on the server. The runtime manager, resolver and
  // backend are shared pointers copied now, so replacing those on the server afterwards has no
  // effect here.
  StartState state{
      .layout = std::move(layout),
      .config = server.config,
      .runtime_manager = server.runtime_manager,
      .workspace_resolver = server.workspace_resolver,
      .session_store = server.session_store,
      .session_store_path = server.session_store_path,
      .session_manager = server.session_manager,
      .backend = server.backend,
      .actor_id = server.actor_id,
      .runtime_supervisor = server.runtime_supervisor,
      .managed_llm = std::move(managed_llm),
  };
  // Moving the state rebinds its references to the same server fields. The heap object keeps one
  // address for life, which the neighbours' references into it and the captured self pointer
  // depend on.
  return std::make_unique<StartServices>(std::move(state), std::move(peers));
}

}  // namespace keshd::daemon::server::wiring

#pragma GCC diagnostic pop
