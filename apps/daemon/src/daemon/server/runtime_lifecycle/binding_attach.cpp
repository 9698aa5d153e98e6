/*
 * Turns a stored binding back into a live runtime that is registered under the session id itself.
 * The attach checks for a live runtime and a binding first, then prepares workspace, context and
 * permission without the manager lock, and takes it for the resume. Finalizing then restores the
 * cursor, rewrites the binding, sets the model and announces the runtime. An empty result means
 * that nothing was attached and the caller may start fresh; only a strict resume yields an error.
 * The cold attach either records a binding or runs this same attach and replies with the ACP
 * session id.
 */
#include "daemon/server/runtime_lifecycle/binding_attach.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/server/runtime_lifecycle/resolution.hpp"
#include "runtime/manager.hpp"

// GCC 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server";

}  // namespace

// The manager, the store and the memory are kept as references and must outlive this object. The
// lock is handed in apart from the manager, so nothing enforces it: each use of manager_ has to
// take manager_lock_ first.
BindingAttach::BindingAttach(core::sync::AsyncLock manager_lock, runtime::RuntimeManager& manager,
                             const config::session_store::SessionStore& store, PermissionModeMemory& memory,
                             std::shared_ptr<backend::Backend> cloud, BindingAttachNeighbours neighbours)
    : manager_lock_(std::move(manager_lock)),
      manager_(manager),
      store_(store),
      memory_(memory),
      cloud_(std::move(cloud)),
      neighbours_(std::move(neighbours)) {}

// Also answers false when the wait for the lock was cancelled. The attach then goes on, and gives
// up if its own wait for the lock fails too.
boost::asio::awaitable<bool> BindingAttach::runtime_exists(const std::string& runtime_id) {
  auto guard = co_await manager_lock_.lock();
  if (!guard) co_return false;
  co_return manager_.get_handle(runtime_id) != nullptr;
}

boost::asio::awaitable<AttachResult> BindingAttach::attach_collab_from_binding(AttachRequest request) {
  if (request.session_id.empty() || request.workspace_id.empty()) co_return std::nullopt;
  // A cheap early exit that spares the resolve and the context work. It is not final, since the
  // lock is released again; the check before the resume decides.
  const bool live = co_await runtime_exists(request.session_id);
  if (live) co_return request.session_id;

  const auto agent_type = static_cast<kesh::AgentType>(request.agent_type);
  std::optional<std::string> backend_session =
      resolve_backend_session_id(store_, request.session_id, request.workspace_id, agent_type);
  if (!backend_session) co_return std::nullopt;

  auto resolved = co_await neighbours_.resolve_workspace(request.workspace_id);
  // A blank path is treated like a failed resolve: both give an empty result, so the caller can go
  // on with a fresh start.
  if (!resolved || text::is_blank(text::path_text(*resolved))) {
    log::warn(kLogTarget, "attach_collab_from_binding: workspace resolve failed",
              {{"session_id", request.session_id},
               {"workspace_id", request.workspace_id},
               {"log_label", request.log_label}});
    co_return std::nullopt;
  }
  const std::filesystem::path path = *resolved;

  // Assembled before the policy is known, because the decision needs the context's own full access
  // default. Permission and full_access are therefore filled in afterwards and must be set before
  // the context is moved into the resume.
  auto context = co_await neighbours_.assemble_stored_execution_context(request.workspace_id, path);
  if (!context) {
    log::warn(kLogTarget, "attach_collab_from_binding: assemble execution context failed",
              {{"session_id", request.session_id},
               {"workspace_id", request.workspace_id},
               {"error", context.error()},
               {"log_label", request.log_label}});
    co_return std::nullopt;
  }

  // The cloud is asked only when neither local answer already grants it.
  bool full_access_default =
      context->spawn_env.full_access_default || neighbours_.is_main_session_worktree(path);
  if (!full_access_default)
    full_access_default = co_await neighbours_.session_has_gateway_binding(request.session_id);
  const PermissionPolicy policy =
      memory_.permission_for_session_start(request.session_id, full_access_default, request.permission_mode);
  context->spawn_env.permission = policy;
  // The agent host reads full access from the context itself.
  context->full_access = policy == PermissionPolicy::FullAccess;

  log::info(kLogTarget, "attach_collab_from_binding: resuming stored backend session",
            {{"session_id", request.session_id},
             {"workspace_id", request.workspace_id},
             {"backend_session_id", *backend_session},
             {"permission", std::string(runtime::models::wire_word(policy))},
             {"log_label", request.log_label}});

  // Declared outside the block so that the lock is released before finalizing, which takes the
  // same lock itself.
  std::expected<std::string, KeshError> resumed;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return std::nullopt;
    // Repeats the early check, as another attach may have brought the session up during the awaits
    // above. That runtime is returned as it is, without finalizing it a second time.
    if (manager_.get_handle(request.session_id) != nullptr) co_return request.session_id;
    // Held across the resume: a concurrent attach of the session waits and
    // then finds this runtime instead of resuming a second time.
    resumed = co_await manager_.resume_agent(std::move(*context), request.session_id, *backend_session,
                                             request.workspace_id, agent_type, request.initial_prompt,
                                             request.strict_resume);
  }

  if (!resumed) {
    // The flag decides what a failed resume means: an error that ends the caller's start, or a
    // warning and an empty result that lets it go on.
    if (request.strict_resume) {
      co_return std::unexpected(StartRuntimeError::make(
          code::kBackendSessionNotResumable,
          fmt::format("backend session {} not resumable: {}", *backend_session, resumed.error().message()),
          phase::kBindingResume));
    }
    log::warn(kLogTarget,
              fmt::format("attach_collab_from_binding: resume failed: {}", resumed.error().message()),
              {{"session_id", request.session_id}, {"log_label", request.log_label}});
    co_return std::nullopt;
  }

  // Reached only after a successful resume, so a failed attempt does not change the remembered
  // mode.
  if (request.remember_permission && !text::is_blank(request.permission_mode))
    memory_.remember_permission_mode(request.session_id, policy);

  co_await finalize_binding_resume(request, std::move(*resumed));
  co_return request.session_id;
}

// Completes a resume that has already succeeded, so nothing here is reported as a failure: steps
// that go wrong are logged or skipped.
boost::asio::awaitable<void> BindingAttach::finalize_binding_resume(const AttachRequest& request,
                                                                    std::string acp_session_id) {
  const std::string& session_id = request.session_id;
  // The fetch can fail, succeed without a cursor, or give one; only the last changes the manager.
  // It runs before the lock is taken, so the manager is not blocked while the cloud answers.
  auto cursor = co_await cloud_->fetch_session_cursor(session_id, cloud_->actor_id());
  if (!cursor) {
    log::warn(kLogTarget,
              fmt::format("fetch_session_cursor failed after resume: {}", cursor.error().message()),
              {{"session_id", session_id}});
  } else if (*cursor) {
    auto guard = co_await manager_lock_.lock();
    if (guard) manager_.set_session_cursor(session_id, *cursor);
  }

  // The binding follows the ACP session the agent host actually resumed; a
  // failed save is dropped inside.
  memory_.upsert_session_binding(session_id, request.workspace_id,
                                 static_cast<kesh::AgentType>(request.agent_type), std::move(acp_session_id));

  if (request.model && !request.model->empty()) {
    auto guard = co_await manager_lock_.lock();
    if (guard) {
      // The model becomes the current one only once the agent has accepted it, so the recorded
      // value does not run ahead of the real one.
      auto sent = co_await manager_.send_set_model(session_id, *request.model);
      if (sent) {
        const auto executor = co_await boost::asio::this_coro::executor;
        manager_.set_current_model(executor, session_id, *request.model);
      } else {
        log::warn(kLogTarget,
                  fmt::format("set_model after binding resume failed: {}", sent.error().message()),
                  {{"session_id", session_id}, {"model_id", *request.model}});
      }
    }
  }

  co_await neighbours_.publish_runtime_state_by_id(session_id);
  // Comes after the cursor was set above, so the catch-up can start from the cloud's position.
  co_await neighbours_.catchup_runtime(session_id);
}

boost::asio::awaitable<void> BindingAttach::serve_cold_attach(ColdAttach request) {
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_PI;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return;
    // Read under the lock and copied, because the rest runs after its release. It replaces the
    // initial value, which is never used as an answer.
    agent_type = manager_.local_agent_type();
  }

  // A record request only writes the binding: no runtime is started and no reply is sent.
  if (auto* binding = std::get_if<cold_attach::Record>(&request)) {
    memory_.upsert_session_binding(std::move(binding->cloud_session_id), std::move(binding->workspace_id),
                                   agent_type, std::move(binding->acp_session_id));
    co_return;
  }

  auto& attach = std::get<cold_attach::Resume>(request);
  // The ids are copied because the log line below still needs them. With strict_resume off, a
  // failed resume leads to an empty answer; with no permission mode given, nothing is remembered.
  AttachRequest attach_request{.session_id = attach.cloud_session_id,
                               .workspace_id = attach.workspace_id,
                               .agent_type = static_cast<std::int32_t>(agent_type),
                               .model = std::nullopt,
                               .initial_prompt = {},
                               .permission_mode = {},
                               .log_label = std::string(attach_label::kGatewayColdAttach),
                               .strict_resume = false,
                               .remember_permission = false};
  AttachResult attached = co_await attach_collab_from_binding(std::move(attach_request));

  // Stays empty unless a runtime with a non-empty ACP session id is found, and is sent in either
  // case, so the waiting gateway gets a reply after a failed attach too.
  std::optional<std::string> answer;
  if (!attached) {
    log::warn(kLogTarget, "gateway cold attach: resume failed; the chat starts a fresh session",
              {{"session_id", attach.cloud_session_id},
               {"workspace_id", attach.workspace_id},
               {"error", attached.error().message}});
  } else if (*attached) {
    auto guard = co_await manager_lock_.lock();
    if (guard) {
      // The lock was released after the attach, so the handle is looked up again and may be gone.
      const runtime::RuntimeHandle* handle = manager_.get_handle(**attached);
      if (handle != nullptr && !handle->acp_session_id.empty()) answer = handle->acp_session_id;
    }
  }
  // A gateway that stopped waiting has dropped its receiver; the answer is lost.
  attach.reply.send(std::move(answer));
}

// Takes the explicit workspace when one is given; otherwise counts the bindings with this session
// and agent type and answers only for exactly one. A single binding in w1 gives w1, while bindings
// in w1 and w2 give a count of 2 and no answer.
std::optional<std::string> BindingAttach::resolve_binding_workspace_for_cold_attach(
    std::string_view session_id, std::int32_t agent_type,
    const std::optional<std::string>& explicit_workspace) const {
  if (explicit_workspace && !explicit_workspace->empty()) return explicit_workspace;
  const config::session_store::SessionBinding* found = nullptr;
  std::size_t count = 0;
  for (const auto& binding : store_.bindings()) {
    if (binding.cloud_session_id != session_id || binding.agent_type != agent_type) continue;
    found = &binding;
    ++count;
  }
  if (count == 0) return std::nullopt;
  // Several matches leave no ground for choosing, and picking one could resume the session in the
  // wrong workspace.
  if (count > 1) {
    log::warn(kLogTarget, "cold attach: ambiguous bindings for session; skipping auto-resume",
              {{"session_id", std::string(session_id)}, {"count", std::to_string(count)}});
    return std::nullopt;
  }
  return found->workspace_id;
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
