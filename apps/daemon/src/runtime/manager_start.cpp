// Starting runtimes: the general start, the resume of a stored backend
// session, the chat gateways' start, and the tail they share.

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/context/service.hpp"
#include "runtime/gateway_scratch.hpp"
#include "runtime/manager.hpp"
#include "runtime/workspace_runtime.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

// Attaches agent sessions to the shared backend and enters them in the runtime table.
// start_runtime_with_model and resume_agent both go through attach_and_register, which builds a
// handle, attaches under the backend lock, finalizes the session and registers the handle last.
// The gateway start first looks for a live attachment to reuse and otherwise calls
// start_runtime_with_model. The table may change while a coroutine is suspended, so the session id
// is checked before the attach and again at registration. Once an attach has succeeded, a failure
// in finalizing or registering detaches the backend session before the error is returned.
constexpr std::string_view kLogTarget = "keshd::runtime::manager";

// Returns an owned copy, so the result stays valid when the argument is a temporary, as with
// value_or("") in the gateway start.
std::string trimmed(std::string_view text) {
  return std::string(text::trim(text));
}

// The handle a start builds before it attaches: Starting, not yet in the
// table.
RuntimeHandle new_handle(const RuntimeStart& start, const std::string& session_id) {
  const ExecutionContext& context = start.context;
  // The session id is also the runtime's key: attach_and_register looks the handle up in the table
  // by it.
  RuntimeHandle handle(session_id, start.agent_type, text::path_text(context.worktree), start.workspace_id);
  handle.isolation_key = context.isolation;
  // Covers the snapshot's bindings only; variables from spawn_env.extra, which attach_request
  // adds, do not change the fingerprint.
  handle.env_fingerprint =
      quorval::runtime_env::resolved_env::fingerprint_bindings(context.spawn_env.snapshot.bindings);
  handle.last_prompt = start.initial_prompt;
  handle.env_snapshot = context.spawn_env.snapshot;
  handle.env_team_id = context.spawn_env.team_id;
  handle.session_id = session_id;
  handle.context_flag = context.context_flag;
  handle.stamp_owner_actor_from_env();
  return handle;
}

// Takes isolation, fingerprint, working directory and session id from the handle rather than from
// the start, so the backend sees the same values that are later registered. A permission in the
// spawn environment decides full access alone: if it is set to anything but FullAccess, the result
// is false even when context.full_access is true.
backend::AttachRequest attach_request(const RuntimeStart& start, const RuntimeHandle& handle,
                                      AgentLaunchConfig launch_config, bool resume_only) {
  const ExecutionContext& context = start.context;
  backend::AttachRequest request;
  request.agent_type = start.agent_type;
  request.launch_config = std::move(launch_config);
  request.isolation = handle.isolation_key;
  request.env_fingerprint = handle.env_fingerprint;
  // The snapshot goes in first so that an extra of the same name replaces it: with A=1 in the
  // snapshot and A=2 in extra, the request carries A=2.
  request.spawn_env = context.spawn_env.snapshot.bindings;
  // Variables the assembler adds besides the snapshot (a managed provider).
  for (const auto& [name, value] : context.spawn_env.extra)
    request.spawn_env.insert_or_assign(name, value);
  request.force_env_override = context.spawn_env.force_override;
  request.working_dir = handle.worktree;
  request.resume_acp_session_id = start.resume_backend_session_id;
  request.requested_model = start.model;
  // pi takes its first prompt as a Prompt command once attached.
  if (start.agent_type != kesh::AgentType::AGENT_TYPE_PI) request.initial_prompt = start.initial_prompt;
  // The handle is const here, so the request gets a copy of the sender and the handle keeps its
  // own.
  request.events = handle.event_tx;
  // The policy decided for the start wins; without one, the session's default.
  request.full_access = context.spawn_env.permission
                            ? *context.spawn_env.permission == models::PermissionPolicy::FullAccess
                            : context.full_access || context.spawn_env.full_access_default;
  request.resume_only = resume_only;
  request.session_id = handle.session_id;
  return request;
}

}  // namespace

// On success the result points into the runtime table. Callers must copy the ids they need before
// they suspend again, because a stop in the meantime erases the entry.
boost::asio::awaitable<std::expected<RuntimeManager::Registered, KeshError>>
RuntimeManager::attach_and_register(RuntimeStart start, bool resume_only) {
  // Trimmed before any use, so that " s1 " and "s1" lead to the same table key and a blank id is
  // refused.
  const std::string session_id = trimmed(start.session_id);
  if (session_id.empty())
    co_return std::unexpected(KeshError::agent("session_id is required to attach a runtime"));
  // Catches a known duplicate before a backend session is attached for nothing. It does not
  // reserve the id, so register_runtime can still refuse it after the suspensions below.
  if (runtimes_.contains(session_id))
    co_return std::unexpected(
        KeshError::agent(fmt::format("session {} already has an attachment on this daemon", session_id)));

  // The handle comes first because the request copies its event sender and fingerprint.
  RuntimeHandle handle = new_handle(start, session_id);
  backend::AttachRequest request =
      attach_request(start, handle, launch_config_for(start.agent_type), resume_only);
  // Holds the error to return when the backend lock cannot be acquired; once the lock is held, the
  // attach result replaces it.
  std::expected<backend::AttachedSession, KeshError> attached =
      std::unexpected(KeshError::agent("agent backend lock abandoned"));
  {
    // The inner scope lets go of the backend lock before the session is finalized, since
    // finalizing may wait on the session's command channel.
    auto locked = co_await backend_->lock();
    if (locked) attached = co_await (*locked)->attach_session(std::move(request));
  }
  // A failed attach registers nothing; the handle goes with this frame.
  if (!attached) co_return std::unexpected(std::move(attached.error()));

  backend::AcpStartupMetadata& metadata = attached->metadata;
  // Metadata and commands are passed as copies because both are still needed below. On failure
  // finalize_attached_session has already detached the session, so the error is only passed on.
  auto finalized = co_await finalize_attached_session(start.agent_type, metadata, session_id,
                                                      attached->commands, start.initial_prompt);
  if (!finalized) co_return std::unexpected(std::move(finalized.error()));

  handle.commands = attached->commands;
  // stop_runtime later hands this id and the ACP session id to the context service to unregister
  // the session, so both must be stored before registration.
  handle.host_generation_id = metadata.host_generation_id;
  handle.acp_session_id = metadata.acp_session_id;
  handle.models = metadata.models;
  // An initial prompt means a turn is already running.
  handle.status = start.initial_prompt.empty() ? kesh::AgentStatus::AGENT_STATUS_IDLE
                                               : kesh::AgentStatus::AGENT_STATUS_ACTIVE;
  // The handle is moved from here on, so the cleanup below reads the ids and the command sender
  // from the attach result. It takes back the context registration made while finalizing and then
  // detaches the session.
  auto registered = register_runtime(std::move(handle));
  if (!registered) {
    // Only a start that does not hold the manager's lock can get here.
    if (context_service_)
      context_service_->unregister_backend_session(start.agent_type, metadata.host_generation_id,
                                                   metadata.acp_session_id);
    co_await detach_backend_session(attached->commands, metadata.acp_session_id);
    co_return std::unexpected(
        KeshError::agent(fmt::format("session {} already has an attachment on this daemon", session_id)));
  }
  // Fetched from the table because the local handle was moved into it. Nothing suspends between
  // the registration and this lookup, so the entry is still there.
  RuntimeHandle* registered_handle = get_handle(session_id);
  record_catalog(registered_handle->worktree, metadata.models);
  co_return Registered{registered_handle, std::move(metadata.current_model)};
}

boost::asio::awaitable<std::expected<std::string, KeshError>> RuntimeManager::start_runtime_with_model(
    RuntimeStart start) {
  // Both flags are read before the start is moved away. Reading resume_only inside the call itself
  // would depend on the order in which the arguments are evaluated.
  const bool resume_requested = start.resume_backend_session_id.has_value();
  const bool resume_only = start.context.resume_only;
  auto registered = co_await attach_and_register(std::move(start), resume_only);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  // Refers to the table entry. The ids are copied below, and nothing after the first suspension
  // reads the handle again.
  const RuntimeHandle& handle = *registered->handle;
  const std::string runtime_id = handle.agent_id;
  const std::string session_id = handle.session_id;
  log::info(kLogTarget,
            resume_requested ? "agent attached via shared ACP host (ACP resume requested)"
                             : "agent attached via shared ACP host",
            {{"agent_id", runtime_id},
             {"worktree", handle.worktree},
             {"backend_session_id", handle.acp_session_id}});
  // Without a model reported by the backend, the current model is left unset here.
  if (registered->current_model) {
    const auto executor = co_await boost::asio::this_coro::executor;
    set_current_model(executor, runtime_id, *registered->current_model);
  }
  co_await seed_cursor_from_prior_runtime(runtime_id, session_id);
  co_return runtime_id;
}

// Differs from the general start in that a stored backend session id is always requested and the
// ACP session id is returned instead of the runtime id. That id is the one in the attach metadata,
// not the stored one handed in.
boost::asio::awaitable<std::expected<std::string, KeshError>> RuntimeManager::resume_agent(
    ExecutionContext context, std::string session_id, std::string stored_backend_session_id,
    std::string workspace_id, kesh::AgentType agent_type, std::string initial_prompt, bool strict) {
  // Read before the context is moved into the start. strict can switch resume_only on, but never
  // off.
  const bool resume_only = context.resume_only || strict;
  RuntimeStart start{.context = std::move(context),
                     .session_id = std::move(session_id),
                     .workspace_id = std::move(workspace_id),
                     .agent_type = agent_type,
                     .initial_prompt = std::move(initial_prompt),
                     .resume_backend_session_id = std::move(stored_backend_session_id)};
  auto registered = co_await attach_and_register(std::move(start), resume_only);
  if (!registered) co_return std::unexpected(std::move(registered.error()));
  const RuntimeHandle& handle = *registered->handle;
  const std::string runtime_id = handle.agent_id;
  const std::string session = handle.session_id;
  // Copied while the handle is known to be in the table, as it is returned only after the
  // suspensions below.
  const std::string acp_session_id = handle.acp_session_id;
  log::info(kLogTarget, "agent resumed via shared ACP host",
            {{"session_id", session}, {"worktree", handle.worktree}});
  if (registered->current_model) {
    const auto executor = co_await boost::asio::this_coro::executor;
    set_current_model(executor, runtime_id, *registered->current_model);
  }
  co_await seed_cursor_from_prior_runtime(runtime_id, session);
  co_return acp_session_id;
}

// Checks the attach metadata, registers the session's context and, for pi, sends the first prompt.
// The parameters are taken by value so that the coroutine frame owns them across its suspensions.
// Each failure undoes what was done up to that point, so the caller has nothing to detach.
boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::finalize_attached_session(
    kesh::AgentType agent_type, backend::AcpStartupMetadata metadata, std::string session_id,
    backend::CommandSender commands, std::string initial_prompt) {
  // Comes before the context registration, so metadata that is refused needs only a detach.
  if (auto valid = validate_managed_session_metadata(agent_type, metadata, session_id); !valid) {
    co_await detach_backend_session(commands, metadata.acp_session_id);
    co_return std::unexpected(std::move(valid.error()));
  }
  register_attached_session_context(agent_type, metadata, session_id, session_id);
  // Other agents got their prompt in the attach request; sending it here too would start it twice.
  // An empty prompt sends nothing, and the runtime is then registered as idle.
  if (agent_type == kesh::AgentType::AGENT_TYPE_PI && !initial_prompt.empty()) {
    backend::AcpCommand prompt =
        backend::Prompt{metadata.acp_session_id, std::move(initial_prompt), {}, std::nullopt, std::nullopt};
    auto sent = co_await commands.send(std::move(prompt));
    // The context was registered above, so it is unregistered here before the session is detached.
    if (!sent) {
      if (context_service_)
        context_service_->unregister_backend_session(agent_type, metadata.host_generation_id,
                                                     metadata.acp_session_id);
      co_await detach_backend_session(commands, metadata.acp_session_id);
      co_return std::unexpected(KeshError::agent("failed to enqueue initial prompt"));
    }
  }
  co_return std::expected<void, KeshError>{};
}

// Returns the session's live attachment or starts one. A start that fails still succeeds for the
// caller if another start of the same session got through meanwhile.
boost::asio::awaitable<std::expected<GatewaySession, KeshError>>
RuntimeManager::create_gateway_session_with_model(GatewaySessionStart start) {
  // A missing id and a blank one both end up empty and give the same error.
  const std::string cloud_session_id = trimmed(start.cloud_session_id.value_or(""));
  if (cloud_session_id.empty())
    co_return std::unexpected(KeshError::agent(
        fmt::format("gateway session {} has no cloud session yet; cannot attach", start.logical_session_id)));

  const kesh::AgentType agent_type = local_agent_type();

  // The live attachment of the session, when there is one.
  auto live = [&]() -> std::optional<GatewaySession> {
    // A handle without an ACP session id does not count as live, since the caller could not
    // address its backend session.
    const RuntimeHandle* handle = get_handle(cloud_session_id);
    if (!handle || handle->acp_session_id.empty()) return std::nullopt;
    return GatewaySession{cloud_session_id, handle->acp_session_id};
  };
  // Reuse returns at once, so the worktree, model and context of this request take effect only
  // when a new runtime is started.
  if (auto reused = live()) {
    log::info(kLogTarget, "create_gateway_session: reusing live attachment",
              {{"session_id", reused->session_id},
               {"acp_session_id", reused->acp_session_id},
               {"logical_session_id", start.logical_session_id}});
    co_return *reused;
  }

  // A scratch directory only for a start: one per reused turn would pile up
  // under /tmp.
  std::filesystem::path worktree = start.worktree.value_or(std::filesystem::path());
  bool scratch = false;
  // A worktree that is absent and one that is given but empty both lead to a scratch directory.
  if (worktree.empty()) {
    auto made = create_gateway_scratch_dir();
    if (!made) co_return std::unexpected(std::move(made.error()));
    worktree = std::move(*made);
    // Marks the directory as created here; a worktree supplied by the caller must not be removed
    // when the start fails.
    scratch = true;
  }

  // The handle and the attach request take their directory from the context, so the chosen one
  // must be put there before the context is moved.
  start.context.worktree = worktree;
  // Neither a prompt nor a stored backend session is set, so the runtime is registered as idle and
  // asks for no resume.
  RuntimeStart runtime_start{.context = std::move(start.context),
                             .session_id = cloud_session_id,
                             .workspace_id = std::move(start.workspace_id),
                             .agent_type = agent_type,
                             .model = std::move(start.model)};
  auto started = co_await start_runtime_with_model(std::move(runtime_start));
  if (!started) {
    if (scratch) {
      // Still empty unless something was written there; then it stays.
      std::error_code ignored;
      // Removes a single file or an empty directory, never a tree. The error_code form does not
      // throw on failure, so the start's own error is still the one reported.
      std::filesystem::remove(worktree, ignored);
    }
    // Two requests for s1 can both find nothing live. The first registers, the second is refused
    // as a duplicate, and this lookup then gives the second one the first one's attachment.
    if (auto winner = live()) {
      log::warn(kLogTarget, "create_gateway_session: attach raced; reusing winner",
                {{"session_id", winner->session_id},
                 {"acp_session_id", winner->acp_session_id},
                 {"error", started.error().message()}});
      co_return *winner;
    }
    co_return std::unexpected(std::move(started.error()));
  }

  // Needs the registered runtime, because the handle is looked up by its id. A failure is logged
  // and the session is still returned.
  if (auto applied = apply_workspace_system_instructions(*started, worktree, agent_type); !applied)
    log::warn(kLogTarget, "create_gateway_session: workspace system instructions failed",
              {{"agent_id", *started},
               {"worktree", text::path_text(worktree)},
               {"error", applied.error().message()}});

  // Looked up afresh, since the start suspends after registering. A runtime stopped in between and
  // one without an ACP session id both end in the error below.
  auto session = live();
  if (!session)
    co_return std::unexpected(
        KeshError::agent("create_gateway_session: adapter did not report acp_session_id"));
  co_return *session;
}

// Prepares the workspace's instructions, notes on the handle whether they are in a file, and
// injects the text only when that is needed.
std::expected<void, KeshError> RuntimeManager::apply_workspace_system_instructions(
    std::string_view runtime_id, const std::filesystem::path& workspace, kesh::AgentType agent_type) {
  const workspace_runtime::WorkspaceSystemInstructions instructions =
      workspace_runtime::prepare_workspace_system_instructions(workspace, agent_type);
  // Recorded before the early return, so the flag is also set when nothing has to be injected.
  if (RuntimeHandle* handle = get_handle(runtime_id)) handle->instructions_in_file = instructions.in_file;
  if (!instructions.needs_injection()) return {};
  return inject_context_for_runtime(runtime_id, "system", instructions.text);
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
