/*
 * Runs a runtime start as one coroutine that returns early with an existing runtime or falls
 * through to a spawn. The workspace is settled first, because the survey of the session's runtimes
 * and the later steps depend on it. The survey picks a runtime to reuse, which ends the start in
 * reuse(); failing that, a stored binding may end it in the attach. Otherwise permission,
 * execution context and an optional fork are prepared, in that order, and consumed by the spawn.
 * The manager lock is dropped between steps, so ids are carried across and handles are looked up
 * again each time.
 */
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/runtime_env/directory_rules.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "runtime/backend/shared_backend.hpp"
#include "runtime/start_request.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::runtime_lifecycle";
constexpr std::string_view kNoSessionManager = "quorval session manager is not available for session runtime";

using Locked = runtime::SharedRuntimeManager::Locked;

// Formats ids for the log. The separator goes in once the text is longer than the opening bracket:
// ids a and b give "[a, b]", and an empty list gives "[]".
std::string join(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (const std::string& id : ids)
    out += (out.size() > 1 ? ", " : "") + id;
  return out + "]";
}

// The path the runtime works in and the workspace that owns it. The id stays empty when the
// request named none and no owner is found for the path; the stored-binding step and the thread
// fork are then skipped.
struct Workspace {
  std::string path;
  std::string id;
};

// Each result is built as a named value of the coroutine's own type before it
// is returned: GCC 12 can lose the value of a converted co_return operand.
boost::asio::awaitable<std::expected<Workspace, StartRuntimeError>> settle_workspace(
    StartNeighbours& neighbours, const StartRuntimeArgs& args) {
  using Settled = std::expected<Workspace, StartRuntimeError>;
  // With no workspace id the path comes from the first source that has one: the requested
  // worktree, the onboarded default directory, then ".". The id is left empty so that the caller
  // can look up the owner by path.
  if (args.workspace_id.empty()) {
    std::optional<std::filesystem::path> dir = neighbours.onboarded_default_workspace_dir();
    Settled fallback(Workspace{!args.worktree.empty() ? args.worktree : dir ? dir->string() : ".", ""});
    co_return fallback;
  }
  std::expected<std::string, std::string> root =
      co_await neighbours.resolve_workspace_root(args.workspace_id);
  // Starts from the requested worktree, so the branches below only have to replace the path when
  // the resolver gives something better, or turn the value into an error.
  Settled settled(Workspace{args.worktree, args.workspace_id});
  if (!root) {
    // A failed resolve ends the start only when there is no worktree to fall back on. With one,
    // the requested path and id are both kept, although the id did not resolve.
    if (args.worktree.empty())
      settled = std::unexpected(StartRuntimeError::make(code::kWorkspaceNotFound,
                                                        "resolve " + args.workspace_id + ": " + root.error(),
                                                        phase::kValidation));
    co_return settled;
  }
  // A blank root counts as no answer: a requested worktree stands, and only an empty one is
  // replaced by the root as it came.
  if (text::is_blank(*root)) {
    if (args.worktree.empty()) settled->path = *root;
    co_return settled;
  }
  // A usable root takes precedence over the requested worktree: with worktree /a and root /b, the
  // path comes from /b. If the check fails, the start ends even when a worktree was given, and the
  // check's error text becomes the error code.
  std::expected<std::string, std::string> existing = runtime_env::path_bearing_worktree(*root);
  if (!existing)
    settled = std::unexpected(StartRuntimeError::make(
        existing.error(),
        "workspace path is not available on this machine: " + std::string(text::trim(*root)),
        phase::kValidation));
  else
    settled->path = *existing;
  co_return settled;
}

// Fetches the session and hands it to the session manager; the fresh path
// also makes sure the daemon itself is one of its participants.
boost::asio::awaitable<std::optional<StartRuntimeError>> register_session(const StartRuntimeDeps& deps,
                                                                          const std::string& session_id,
                                                                          bool add_self) {
  // This lookup comes before the session manager check below, so when both would fail the caller
  // sees the lookup failure.
  auto fetched = co_await deps.backend->fetch_session_with_participants(session_id);
  if (!fetched)
    co_return StartRuntimeError::make(code::kSessionLookupFailed,
                                      "fetch_session_with_participants failed: " + fetched.error().message(),
                                      phase::kSessionLookup);
  if (add_self) {
    // Looks for the daemon's own actor first, so that a session which already lists it does not
    // get a second row for the same actor.
    bool present = false;
    for (const auto& participant : fetched->participants)
      present |= participant.actor_id == deps.actor_id;
    if (!present) {
      // The row is added to the fetched copy, so the session manager receives a participant list
      // that includes this daemon.
      backend::records::BackendParticipantRow self;
      self.session_id = session_id;
      self.actor_id = deps.actor_id;
      self.role = "agent";
      self.joined_at = std::chrono::system_clock::now();
      fetched->participants.push_back(std::move(self));
    }
  }
  if (!deps.neighbours.has_session_manager())
    co_return StartRuntimeError::make(code::kSessionSubscribeFailed, std::string(kNoSessionManager),
                                      phase::kSessionSubscribe);
  // The fetched session is moved away here, so anything that needs its participants has to run
  // before this line.
  auto inserted = deps.neighbours.insert_session_from_backend(std::move(*fetched));
  if (!inserted)
    co_return StartRuntimeError::make(code::kSessionSubscribeFailed,
                                      "insert_session_from_backend failed: " + inserted.error(),
                                      phase::kSessionSubscribe);
  co_return std::nullopt;
}

// A start whose wait for the manager was cancelled (at shutdown) ends here,
// having done nothing further.
StartRuntimeError lock_abandoned(std::string_view failed_code = code::kSpawnFailed,
                                 std::string_view failed_phase = phase::kSpawningProcess) {
  // The defaults report a spawn failure, which suits the callers in the main path and in reuse;
  // the fork passes its own code and phase so that the error names the step that was waiting.
  return StartRuntimeError::make(failed_code, "runtime manager lock abandoned", failed_phase);
}

// The session's runtimes sorted by what the start does with them. Each id lands in exactly one
// place: the one to reuse, those left running because a turn is in flight, and those to stop. It
// is a snapshot, since the lock is released before the caller acts on it.
struct Survey {
  std::optional<std::string> dedup;
  std::vector<std::string> in_flight;
  std::vector<std::string> superseded;
};

// None when the wait for the manager was cancelled.
boost::asio::awaitable<std::optional<Survey>> survey(runtime::SharedRuntimeManager& manager,
                                                     const StartRuntimeArgs& args,
                                                     const Workspace& workspace) {
  // Stays empty until the lock is held, so that a cancelled wait differs from a session without
  // runtimes, which gives a present but empty Survey.
  std::optional<Survey> out;
  std::optional<Locked> held = co_await manager.lock();
  if (!held) co_return out;
  Locked& locked = *held;
  out.emplace();
  for (const std::string& id : locked->runtime_ids_for_session(args.session_id)) {
    const runtime::RuntimeHandle* handle = locked->get_handle(id);
    // The first runtime with the same agent type and workspace is chosen, even in the middle of a
    // turn. Later matches are treated like the others: if r1 and r2 both match and both are idle,
    // r1 is reused and r2 is superseded. An id without a handle can't be chosen and is sorted by
    // its turn state alone.
    if (!out->dedup && handle && handle->agent_type == args.agent_type &&
        runtime_env::same_runtime_workspace(handle->worktree, handle->workspace_id, workspace.path,
                                            workspace.id))
      out->dedup = id;
    else if (locked->turn_in_flight(id))
      out->in_flight.push_back(id);
    else
      out->superseded.push_back(id);
  }
  co_return out;
}

// Brings a running runtime in line with the new request instead of spawning: registers the
// session, fills in a missing model, delivers the prompt, announces and catches up, then syncs the
// permission policy. A failed registration or an abandoned lock ends it with an error; a failed
// model, prompt, subscription or permission step is logged and the runtime id is still returned.
boost::asio::awaitable<StartRuntimeResult> reuse(const StartRuntimeDeps& deps, const StartRuntimeArgs& args,
                                                 const Workspace& workspace, const std::string& runtime_id) {
  StartNeighbours& neighbours = deps.neighbours;
  {
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    // The lock was released after the survey, so the handle may be gone by now. It is used for the
    // log line only, and the null checks there keep a missing one harmless.
    const runtime::RuntimeHandle* handle = locked->get_handle(runtime_id);
    log::info(kLogTarget, "apply_start_runtime: dedup hit; reusing existing runtime",
              {{"session_id", args.session_id},
               {"workspace_id", workspace.id},
               {"runtime_id", runtime_id},
               {"acp_session_id", handle ? handle->acp_session_id : ""},
               {"handle_worktree", handle ? handle->worktree : ""}});
  }
  // Passes false, so the participant list goes to the session manager as the backend gave it,
  // without a row for the daemon being added.
  if (std::optional<StartRuntimeError> failed = co_await register_session(deps, args.session_id, false))
    co_return std::unexpected(std::move(*failed));

  if (args.model && !text::is_blank(*args.model)) {
    const std::string model(text::trim(*args.model));
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    // The requested model only fills a gap. A runtime already on model A stays on A when the
    // request names B.
    std::optional<std::string> current = locked->agent_state().model(runtime_id);
    if (!current || current->empty()) {
      // The model is recorded as current only after the send succeeded. After a failure it stays
      // unset, so a later reuse of this runtime tries again.
      auto sent = co_await locked->send_set_model(runtime_id, model);
      if (sent)
        locked->set_current_model(co_await boost::asio::this_coro::executor, runtime_id, model);
      else
        log::warn(kLogTarget, "apply_start_runtime: dedup reuse send_set_model failed",
                  {{"runtime_id", runtime_id},
                   {"session_id", args.session_id},
                   {"model_id", model},
                   {"err", sent.error().message()}});
    }
  }
  // The blank test only decides whether to send; the prompt itself goes out untrimmed.
  if (!text::is_blank(args.initial_prompt)) {
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    std::vector<std::string> no_attachments;
    auto sent = co_await locked->send_prompt(runtime_id, args.initial_prompt, std::move(no_attachments));
    if (sent)
      log::info(kLogTarget, "apply_start_runtime: dedup reuse delivered initial_prompt",
                {{"runtime_id", runtime_id}, {"session_id", args.session_id}});
    else
      log::warn(
          kLogTarget, "apply_start_runtime: dedup reuse send_prompt failed",
          {{"runtime_id", runtime_id}, {"session_id", args.session_id}, {"err", sent.error().message()}});
  }
  co_await neighbours.publish_actor_state();
  if (neighbours.has_session_manager()) {
    auto subscribed = co_await neighbours.ensure_session_live_subscription(args.session_id);
    if (!subscribed)
      log::warn(kLogTarget, "apply_start_runtime: ensure_session_live_subscription failed (dedup)",
                {{"session_id", args.session_id}, {"err", subscribed.error()}});
  }
  co_await neighbours.catchup_runtime(runtime_id);
  // A request without a permission mode leaves the running runtime's policy as it is, and nothing
  // is remembered.
  if (!text::is_blank(args.permission_mode)) {
    PermissionModeMemory memory(deps.session_store, deps.session_store_path);
    const bool gateway_bound = co_await neighbours.session_has_gateway_binding(args.session_id);
    const PermissionPolicy effective =
        memory.permission_for_session_start(args.session_id, gateway_bound, args.permission_mode);
    // The manager takes a yes or no here, so each policy other than full access is passed on as
    // false.
    const bool full_access = effective == PermissionPolicy::FullAccess;
    // Declared outside the block so that the result outlives the lock, which is released before
    // the memory is written and the grants are published.
    std::expected<std::vector<std::string>, KeshError> granted;
    {
      std::optional<Locked> held = co_await deps.manager.lock();
      if (!held) co_return std::unexpected(lock_abandoned());
      Locked& locked = *held;
      granted = co_await locked->set_session_permission_policy(runtime_id, full_access);
    }
    if (!granted) {
      log::warn(kLogTarget, "apply_start_runtime: dedup reuse permission sync failed",
                {{"session_id", args.session_id},
                 {"error", granted.error().message()},
                 {"effective", std::string(runtime::models::wire_word(effective))}});
    } else {
      // Remembered only after the manager accepted the change, so a failed sync does not leave a
      // stored mode that the runtime never took on. What is stored is the decided policy, not the
      // word in the request.
      if (args.remember_permission) memory.remember_permission_mode(args.session_id, effective);
      co_await neighbours.publish_auto_granted_permissions(args.session_id, std::move(*granted));
    }
  }
  co_return StartRuntimeOutcome{runtime_id, args.session_id};
}

// The thread fork: a new backend session branched from the parent session's
// at the root message's leaf. Holds the manager and the agent backend for
// the whole fork; the new backend session id, or the error ending the start.
boost::asio::awaitable<std::expected<std::string, StartRuntimeError>> fork_thread_binding(
    const StartRuntimeDeps& deps, const StartRuntimeArgs& args, const Workspace& workspace,
    const runtime::ExecutionContext& context) {
  // The optional is read without a check: the caller must have made sure that a fork was
  // requested.
  const auto& [parent_session_id, root_message_id] = *args.fork;
  // The manager is locked first and the agent backend second, and both stay locked until the
  // function returns. Code that needs both has to take them in this order, or two holders could
  // wait for each other.
  std::optional<Locked> held = co_await deps.manager.lock();
  if (!held) co_return std::unexpected(lock_abandoned(code::kThreadForkFailed, phase::kThreadFork));
  Locked& manager = *held;
  std::optional<runtime::backend::SharedAgentBackend::Locked> agent =
      co_await manager->agent_backend()->lock();
  if (!agent)
    co_return std::unexpected(
        StartRuntimeError::make(code::kThreadForkFailed, "agent backend lock abandoned", phase::kThreadFork));

  // The parent's binding is looked up for the child's own workspace and agent type, and the start
  // ends here when there is none, because the fork needs the parent's ACP session id.
  std::optional<SessionBinding> parent =
      resolve_parent_binding_for_fork(deps.session_store, parent_session_id, workspace.id, args.agent_type);
  if (!parent)
    co_return std::unexpected(StartRuntimeError::make(code::kParentRuntimeNeverAttached,
                                                      "parent session has no backend binding to fork from",
                                                      phase::kThreadFork));

  // resolve_fork_anchor: only pi messages carry a leaf id.
  std::optional<std::string> leaf;
  // A load failure is only logged at this point, but it leaves the leaf empty, so the start still
  // ends at the anchor check below.
  auto messages = co_await deps.backend->messages_after_cursor(parent_session_id, std::nullopt);
  if (!messages)
    log::warn("keshd::daemon::thread_runtime",
              "thread fork: failed to load parent messages for anchor metadata",
              {{"parent_session_id", parent_session_id}, {"error", messages.error().message()}});
  else
    for (const auto& message : *messages)
      if (message.message_id == root_message_id) {
        if (args.agent_type == kesh::AgentType::AGENT_TYPE_PI)
          leaf = parse_pi_leaf_from_metadata(message.metadata_json);
        // Stops at the root message whether or not it gave a leaf; later messages are not tried in
        // its place.
        break;
      }
  // An empty leaf can mean that the messages did not load, that none had the root id, or that the
  // matching one gave no leaf. The start ends in each case rather than forking from some other
  // point.
  if (!leaf)
    co_return std::unexpected(StartRuntimeError::make(
        code::kThreadForkAnchorMissing, "no fork anchor metadata for message " + root_message_id,
        phase::kThreadFork));

  runtime::backend::ForkSpec spec;
  spec.parent_acp_session_id = parent->acp_session_id;
  spec.parent_session_id = parent_session_id;
  spec.root_message_id = root_message_id;
  spec.working_dir = workspace.path;
  // The fingerprint is computed from the same bindings that are handed over as spawn_env below.
  // Keep the two on one source, or the fingerprint would describe a different environment.
  spec.env_fingerprint =
      quorval::runtime_env::resolved_env::fingerprint_bindings(context.spawn_env.snapshot.bindings);
  spec.fork_leaf_id = std::move(leaf);
  spec.isolation = context.isolation;
  spec.spawn_env = context.spawn_env.snapshot.bindings;
  spec.force_env_override = context.spawn_env.force_override;
  auto forked = co_await (*agent)->fork_session_at(std::move(spec));
  if (!forked)
    co_return std::unexpected(
        StartRuntimeError::make(code::kThreadForkFailed, forked.error().message(), phase::kThreadFork));
  co_return std::move(*forked);
}

}  // namespace

// Both parameters are taken by value, so the coroutine frame keeps them alive across suspensions,
// and the helpers can borrow them by reference because they are awaited at once. The manager, the
// session store and the neighbours are references inside deps and must outlive the start.
boost::asio::awaitable<StartRuntimeResult> apply_start_runtime(StartRuntimeDeps deps, StartRuntimeArgs args) {
  StartNeighbours& neighbours = deps.neighbours;
  PermissionModeMemory memory(deps.session_store, deps.session_store_path);

  // 1. Log, remember the device default, take the team.
  log::info(
      kLogTarget, "apply_start_runtime",
      {{"workspace_id", args.workspace_id}, {"worktree", args.worktree}, {"session_id", args.session_id}});
  // Comes before the first step that can fail, so the device default is noted even when this start
  // ends in an error.
  memory.note_device_permission_default(args.default_permission_mode);
  const std::string team = deps.team_id.value_or("");

  // 2-3. Workspace.
  std::expected<Workspace, StartRuntimeError> settled = co_await settle_workspace(neighbours, args);
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  Workspace workspace = std::move(*settled);
  // Only a missing id is filled in from the path; an id given in the request is never replaced.
  // When no owner is found the id stays empty and the start goes on.
  if (workspace.id.empty()) {
    std::optional<std::string> owner = co_await neighbours.workspace_id_for_path(workspace.path);
    if (owner) workspace.id = std::move(*owner);
  }

  // 4. Refresh watchers.
  co_await neighbours.watch_workspace(workspace.id, workspace.path, team);

  // 5. One live runtime per session.
  if (!args.session_id.empty()) {
    // Runs after the workspace is final, since the survey compares each runtime's path and
    // workspace id with it.
    std::optional<Survey> surveyed = co_await survey(deps.manager, args, workspace);
    if (!surveyed) co_return std::unexpected(lock_abandoned());
    Survey& found = *surveyed;
    if (!found.in_flight.empty())
      log::info(kLogTarget,
                "apply_start_runtime: left mid-turn runtimes running rather than superseding them",
                {{"session_id", args.session_id}, {"in_flight", join(found.in_flight)}});
    // The lock is taken afresh for each id, so other users of the manager can get in between two
    // stops. If a wait is cancelled, the start ends and the remaining ids are not stopped.
    for (const std::string& id : found.superseded) {
      std::optional<Locked> held = co_await deps.manager.lock();
      if (!held) co_return std::unexpected(lock_abandoned());
      Locked& locked = *held;
      co_await locked->stop_runtime(id);
    }
    if (!found.superseded.empty())
      log::info(kLogTarget,
                "apply_start_runtime: superseded stale runtimes for session (one live runtime per session)",
                {{"session_id", args.session_id}, {"superseded", join(found.superseded)}});
    // 6. Reuse.
    if (found.dedup) {
      // The stops are done by now, so the session keeps this runtime and those left in the middle
      // of a turn.
      StartRuntimeResult reused = co_await reuse(deps, args, workspace, *found.dedup);
      co_return reused;
    }

    // 7. Register the session.
    if (std::optional<StartRuntimeError> failed = co_await register_session(deps, args.session_id, true))
      co_return std::unexpected(std::move(*failed));
    // No session manager check is needed, because the registration just above fails without one. A
    // failed subscription is only logged and the start continues.
    auto subscribed = co_await neighbours.ensure_session_live_subscription(args.session_id);
    if (!subscribed)
      log::warn(kLogTarget, "apply_start_runtime: ensure_session_live_subscription failed",
                {{"session_id", args.session_id}, {"err", subscribed.error()}});
  }

  // 8. Stored binding.
  const auto agent_number = static_cast<std::int32_t>(args.agent_type);
  // Bindings are keyed by session, workspace and agent number, so without both ids there is
  // nothing to look up or remove.
  if (!args.session_id.empty() && !workspace.id.empty()) {
    if (args.reset_backend_binding) {
      // Removed before step 12 looks the key up again, so a reset session can be forked. The
      // result of the save is dropped: failing to write the file does not stop the start.
      deps.session_store.remove(args.session_id, workspace.id, agent_number);
      (void)deps.session_store.save(deps.session_store_path);
    } else if (deps.session_store.lookup(args.session_id, workspace.id, agent_number)) {
      // The fields are copied, not moved, because the spawn path below still needs args when the
      // attach yields no runtime.
      StartNeighbours::BindingAttach attach{
          args.session_id,      workspace.id,    args.initial_prompt,     args.model,
          args.permission_mode, args.agent_type, args.remember_permission};
      // Three outcomes: an error ends the start, a runtime id ends it with success, and an empty
      // optional goes on to a fresh spawn.
      auto attached = co_await neighbours.attach_collab_from_binding(std::move(attach));
      if (!attached) co_return std::unexpected(std::move(attached.error()));
      if (*attached) co_return StartRuntimeOutcome{std::move(**attached), args.session_id};
    }
  }

  // 9. Team links.
  co_await neighbours.materialize_team_links(workspace.id, workspace.path);

  // 10. Permission.
  const bool full_access_default = co_await neighbours.session_has_gateway_binding(args.session_id) ||
                                   neighbours.is_main_session_worktree(workspace.path);
  // A gateway binding or a main session worktree makes full access the default, and the requested
  // mode is weighed beside it. The single decision is used for the execution context and again
  // when the mode is remembered in step 18.
  const PermissionPolicy effective =
      memory.permission_for_session_start(args.session_id, full_access_default, args.permission_mode);

  // 11. Execution context.
  auto context = co_await neighbours.assemble_execution_context(workspace.id, workspace.path,
                                                                full_access_default, effective);
  if (!context)
    co_return std::unexpected(StartRuntimeError::make(
        code::kEnvAssembleFailed, "assemble_runtime_env failed: " + context.error(), phase::kEnvSetup));

  // 12. Thread fork; a binding removed by a reset no longer counts.
  std::optional<std::string> resume;
  // A fork request for another agent type is not an error; it is passed over and the runtime
  // starts without a session to resume.
  const bool forkable_type = args.agent_type == kesh::AgentType::AGENT_TYPE_OPENCODE ||
                             args.agent_type == kesh::AgentType::AGENT_TYPE_PI;
  // A session that already has a binding is not forked again. This keeps a repeated start from
  // branching a second backend session off the parent.
  if (args.fork && !args.session_id.empty() && !workspace.id.empty() && forkable_type &&
      !deps.session_store.lookup(args.session_id, workspace.id, agent_number)) {
    auto forked = co_await fork_thread_binding(deps, args, workspace, *context);
    if (!forked) co_return std::unexpected(std::move(forked.error()));
    // Copied before the string is moved into the binding below; the other order would leave
    // nothing reliable to resume.
    resume = *forked;
    // Stored at once: a spawn that fails later resumes it next time.
    memory.upsert_session_binding(args.session_id, workspace.id, args.agent_type, std::move(*forked));
  }

  // 13. Pending skills refresh.
  auto refreshed = co_await neighbours.apply_pending_skills_refresh(workspace.id, workspace.path);
  if (!refreshed)
    co_return std::unexpected(StartRuntimeError::make(code::kSkillsRefreshFailed,
                                                      std::move(refreshed.error()), phase::kSkillsRefresh));

  // 14. Spawn.
  std::string runtime_id;
  {
    runtime::RuntimeStart start;
    // The context is moved out here, so the fork, which reads its environment and isolation, has
    // to come earlier.
    start.context = std::move(*context);
    start.session_id = args.session_id;
    start.workspace_id = workspace.id;
    start.agent_type = args.agent_type;
    start.model = args.model;
    // Empty unless step 12 forked; then it holds the new backend session's id, so the runtime
    // opens on the branch.
    start.resume_backend_session_id = resume;
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    auto started = co_await locked->start_runtime_with_model(std::move(start));
    if (!started) {
      std::string message = "start_runtime failed: " + started.error().message();
      log::error(kLogTarget, message);
      co_return std::unexpected(
          StartRuntimeError::make(code::kSpawnFailed, std::move(message), phase::kSpawningProcess));
    }
    // The lock from the spawn is still held, so no other holder can touch the handle before its
    // owner is set. An owner that is already there is kept.
    runtime_id = std::move(*started);
    // 15. Owner.
    if (runtime::RuntimeHandle* handle = locked->get_handle(runtime_id);
        handle && handle->owner_actor_id.empty())
      handle->owner_actor_id = deps.actor_id;
    if (!args.session_id.empty())
      log::debug(kLogTarget, "apply_start_runtime: session context registry owns active session binding",
                 {{"session_id", args.session_id}, {"worktree", workspace.path}});
  }

  // 16. Initial prompt, sent exactly as given.
  if (!text::is_blank(args.initial_prompt)) {
    // The runtime is already running, so a failed send is only logged and the start still returns
    // its id. A cancelled wait does end the start, and the runtime is not stopped.
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    std::vector<std::string> no_attachments;
    auto sent = co_await locked->send_prompt(runtime_id, args.initial_prompt, std::move(no_attachments));
    if (!sent)
      log::warn(
          kLogTarget, "apply_start_runtime: initial_prompt send_prompt failed",
          {{"runtime_id", runtime_id}, {"session_id", args.session_id}, {"err", sent.error().message()}});
  }

  // 17. System instructions.
  {
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    // Needs the lock but is not awaited, so it completes within this step. A failure is logged and
    // leaves the runtime in use.
    auto applied = locked->apply_workspace_system_instructions(runtime_id, workspace.path, args.agent_type);
    if (!applied)
      log::warn(
          kLogTarget, "apply_start_runtime: workspace system instructions failed",
          {{"runtime_id", runtime_id}, {"session_id", args.session_id}, {"err", applied.error().message()}});
  }

  // 18. Binding and permission memory.
  std::string acp_session_id;
  {
    std::optional<Locked> held = co_await deps.manager.lock();
    if (!held) co_return std::unexpected(lock_abandoned());
    Locked& locked = *held;
    // The handle is looked up again because the lock was released since the spawn. If the runtime
    // is gone, the ACP id stays empty and no binding is written, which leaves one stored by the
    // fork as it was.
    if (const runtime::RuntimeHandle* handle = locked->get_handle(runtime_id))
      acp_session_id = handle->acp_session_id;
  }
  if (!args.session_id.empty() && !acp_session_id.empty())
    memory.upsert_session_binding(args.session_id, workspace.id, args.agent_type, acp_session_id);
  // Stores the decided policy only when the request named a mode and asked for it to be
  // remembered; a mode that came from the defaults is not saved as a choice.
  if (args.remember_permission && !text::is_blank(args.permission_mode))
    memory.remember_permission_mode(args.session_id, effective);

  // 19. Announce and catch up.
  co_await neighbours.publish_actor_state();
  co_await neighbours.catchup_runtime(runtime_id);
  // The id is moved out only here, after the catch-up has had its copy.
  co_return StartRuntimeOutcome{std::move(runtime_id), args.session_id};
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
