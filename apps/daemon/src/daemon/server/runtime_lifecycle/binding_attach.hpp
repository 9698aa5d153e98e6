#pragma once

// Binding attach: turning a stored session binding (runtimes.toml) back into
// a live runtime by resuming the agent backend's own session on the shared
// agent host, instead of starting a fresh conversation.
//
// - attach_collab_from_binding: the session id when a runtime for the session
//   is live after the call; none when nothing was resumed (no binding, the
//   workspace does not resolve, the context does not assemble, or a lenient
//   resume failed); an error only for a strict resume that failed. After a
//   successful resume nothing fails the attach: cursor, binding and model
//   failures are logged or dropped and the runtime stays live.
// - serve_cold_attach: the main loop's answer to a chat gateway's ColdAttach;
//   answers the attached runtime's ACP session id or none.
// - resolve_binding_workspace_for_cold_attach: the workspace of the one
//   binding of a session and agent type, when the caller knows none.
//
// The manager lock is taken only for the table checks, the resume itself
// (held across it, so two attaches of one session cannot both resume), the
// cursor and the model; cloud calls, workspace resolution, context assembly,
// publication and catch-up run without it. The store is the server's one
// session store, used from the main loop only.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/session_store.hpp"
#include "core/sync/async_lock.hpp"
#include "daemon/server/runtime_lifecycle/cold_attach.hpp"
#include "daemon/server/runtime_lifecycle/permission_mode.hpp"
#include "daemon/server/runtime_lifecycle/start_error.hpp"
#include "runtime/execution_context.hpp"

namespace keshd::backend {
class Backend;
}
namespace keshd::runtime {
class RuntimeManager;
}

namespace keshd::daemon::server::runtime_lifecycle {

// The caller names in log events.
namespace attach_label {
inline constexpr std::string_view kRuntimeStart = "runtime_start";
inline constexpr std::string_view kGatewayColdAttach = "gateway_cold_attach";
inline constexpr std::string_view kSessionLive = "session_live";
inline constexpr std::string_view kLegacySendPrompt = "legacy_send_prompt";
}  // namespace attach_label

struct AttachRequest {
  std::string session_id;
  // May be a chat gateway pseudo-workspace ("gateway:...").
  std::string workspace_id;
  std::int32_t agent_type = 0;
  std::optional<std::string> model;
  std::string initial_prompt;
  std::string permission_mode;
  std::string log_label;
  // A failed resume is an error instead of an empty result.
  bool strict_resume = false;
  // Remember the requested permission mode for the session after a resume.
  bool remember_permission = false;
};

using AttachResult = std::expected<std::optional<std::string>, StartRuntimeError>;

// What the attach needs of neighbours the server plugs in.
struct BindingAttachNeighbours {
  // The root path of a workspace id, or the resolution's error text.
  std::function<boost::asio::awaitable<std::expected<std::filesystem::path, std::string>>(
      std::string workspace_id)>
      resolve_workspace;
  // The execution context of a runtime resumed from a binding.
  std::function<boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>>(
      std::string workspace_id, std::filesystem::path resolved_path)>
      assemble_stored_execution_context;
  // Whether the path is a main-session worktree.
  std::function<bool(const std::filesystem::path&)> is_main_session_worktree;
  // Whether the session has a chat gateway binding.
  std::function<boost::asio::awaitable<bool>(std::string session_id)> session_has_gateway_binding;
  // Publishes the runtime's actor state.
  std::function<boost::asio::awaitable<void>(std::string runtime_id)> publish_runtime_state_by_id;
  // Delivers what the runtime missed; the result is not used here.
  std::function<boost::asio::awaitable<bool>(std::string runtime_id)> catchup_runtime;
};

class BindingAttach {
 public:
  // Every reference must outlive this value. `memory` works on `store`.
  BindingAttach(core::sync::AsyncLock manager_lock, runtime::RuntimeManager& manager,
                const config::session_store::SessionStore& store, PermissionModeMemory& memory,
                std::shared_ptr<backend::Backend> cloud, BindingAttachNeighbours neighbours);

  boost::asio::awaitable<AttachResult> attach_collab_from_binding(AttachRequest request);

  boost::asio::awaitable<void> serve_cold_attach(ColdAttach request);

  std::optional<std::string> resolve_binding_workspace_for_cold_attach(
      std::string_view session_id, std::int32_t agent_type,
      const std::optional<std::string>& explicit_workspace) const;

 private:
  boost::asio::awaitable<void> finalize_binding_resume(const AttachRequest& request,
                                                       std::string acp_session_id);
  boost::asio::awaitable<bool> runtime_exists(const std::string& runtime_id);

  core::sync::AsyncLock manager_lock_;
  runtime::RuntimeManager& manager_;
  const config::session_store::SessionStore& store_;
  PermissionModeMemory& memory_;
  std::shared_ptr<backend::Backend> cloud_;
  BindingAttachNeighbours neighbours_;
};

}  // namespace keshd::daemon::server::runtime_lifecycle
