/*
 * Finds the workspace the agent is seated in for a session, checks that its path is a directory
 * here, and asks the server to start a runtime there. The coroutine runs a chain of seat lookup,
 * path resolution, agent type and start, and the first step that fails ends it with the matching
 * SeatStart outcome. undelivered_notice later turns that outcome into text for the session. The
 * manager lock covers just the agent type read, so the lookup, resolution and start are awaited
 * without it.
 */
#include "daemon/server/runtime_lifecycle/cold_start.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/manager.hpp"

// GCC 12 misreads the coroutine frame's sized delete as a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::runtime_lifecycle {

namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server";

// One overload for each alternative of SeatStart::outcome; std::visit does not compile if a new
// alternative lacks one. An empty result means there is nothing to tell.
struct NoticeReason {
  std::optional<std::string> operator()(const SeatStart::Started&) const { return std::nullopt; }
  std::optional<std::string> operator()(const SeatStart::NoWorkspace&) const {
    return "它在这个会话里没有绑定工作区。请先为它选好工作区，再重新发送。";
  }
  std::optional<std::string> operator()(const SeatStart::NotOnThisDevice&) const {
    return "它在这个会话里绑定的工作区不在运行它的这台设备上。";
  }
  std::optional<std::string> operator()(const SeatStart::Failed& failed) const {
    return fmt::format("启动失败：{}", failed.error);
  }
};

// The error_code overload makes a missing or unreadable path answer false instead of throwing out
// of the coroutine.
bool is_existing_directory(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

}  // namespace

// Puts a common lead-in before the reason: Failed{"x"} gives the lead-in followed by "启动失败：x", and
// Started gives none.
std::optional<std::string> SeatStart::undelivered_notice() const {
  std::optional<std::string> reason = std::visit(NoticeReason{}, outcome);
  if (!reason) return std::nullopt;
  return fmt::format("agent 收到了提及，但没能处理这条消息：{}", *reason);
}

boost::asio::awaitable<SeatStart> cold_start_runtime_on_seat(core::sync::AsyncLock manager_lock,
                                                             runtime::RuntimeManager& manager,
                                                             std::shared_ptr<backend::Backend> cloud,
                                                             ColdStartNeighbours neighbours,
                                                             std::string session_id) {
  auto seat = co_await cloud->fetch_session_workspace(session_id, cloud->actor_id());
  if (!seat) {
    const std::string error = seat.error().message();
    log::warn(kLogTarget, "cold start on seat: seat lookup failed",
              {{"session_id", session_id}, {"error", error}});
    co_return SeatStart{SeatStart::Failed{error}};
  }
  // The lookup itself succeeded here, so an empty optional or a blank id means a seat without a
  // workspace, which is kept apart from a failed lookup.
  if (!*seat || text::is_blank(**seat)) co_return SeatStart{SeatStart::NoWorkspace{}};
  const std::string workspace_id = **seat;

  auto resolved = co_await neighbours.resolve_workspace(workspace_id);
  // Read only when resolution succeeded, since dereferencing an expected that holds an error is
  // undefined; otherwise the path stays empty.
  const std::string path = resolved ? text::path_text(*resolved) : std::string();
  if (!resolved || text::is_blank(path) || !is_existing_directory(std::string(text::trim(path)))) {
    log::warn(kLogTarget, "cold start on seat: the seat's path is not on this machine",
              {{"session_id", session_id}, {"workspace_id", workspace_id}});
    co_return SeatStart{SeatStart::NotOnThisDevice{}};
  }

  // The initial value is overwritten under the lock. The inner scope releases the guard before the
  // start is awaited, so a long start does not keep other users of the manager waiting.
  kesh::AgentType agent_type = kesh::AgentType::AGENT_TYPE_PI;
  {
    auto guard = co_await manager_lock.lock();
    if (!guard) co_return SeatStart{SeatStart::Failed{"runtime manager lock abandoned"}};
    agent_type = manager.local_agent_type();
  }
  log::info(kLogTarget, "cold start on seat: starting a runtime for a mention",
            {{"session_id", session_id}, {"workspace_id", workspace_id}, {"worktree", path}});

  // The ids are copied, not moved, because the failure log below still reads them.
  ApplyStartRuntimeRequest start{.model = std::nullopt,
                                 .fork_from_session_id = std::nullopt,
                                 .workspace_id = workspace_id,
                                 .worktree = path,
                                 .session_id = session_id,
                                 .initial_prompt = {},
                                 .permission_mode = {},
                                 .device_permission_default = {},
                                 .agent_type = static_cast<std::int32_t>(agent_type),
                                 .reset_backend_binding = false,
                                 .remember_permission = false};
  StartRuntimeResult started = co_await neighbours.apply_start_runtime(std::move(start));
  if (!started) {
    log::warn(
        kLogTarget, "cold start on seat: start failed",
        {{"session_id", session_id}, {"workspace_id", workspace_id}, {"error", started.error().message}});
    co_return SeatStart{SeatStart::Failed{started.error().message}};
  }
  co_return SeatStart{SeatStart::Started{}};
}

}  // namespace keshd::daemon::server::runtime_lifecycle

#pragma GCC diagnostic pop
