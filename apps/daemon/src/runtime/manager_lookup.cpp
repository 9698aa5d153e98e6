// The runtime table's lookups: by runtime id, session, agent session, actor
// and workspace.

#include "core/text.hpp"
#include "runtime/manager.hpp"

namespace keshd::runtime {
namespace {

// Splits at the first occurrence only: in "a::b::c" the prefix is "a" and the name is "b::c".
constexpr std::string_view kActorSeparator = "::";

bool is_running(const RuntimeHandle& handle) {
  return handle.status == kesh::AgentStatus::AGENT_STATUS_ACTIVE ||
         handle.status == kesh::AgentStatus::AGENT_STATUS_IDLE;
}

// A starting runtime already takes up its workspace, so the workspace lookups count it, while the
// running-agent lookups use is_running and pass over it.
bool is_live(const RuntimeHandle& handle) {
  return handle.status == kesh::AgentStatus::AGENT_STATUS_STARTING || is_running(handle);
}

}  // namespace

// The pointer refers to the entry inside runtimes_ and dies with it. A coroutine must look the
// handle up again after a co_await during which the runtime may have been removed.
RuntimeHandle* RuntimeManager::get_handle(std::string_view runtime_id) {
  auto found = runtimes_.find(runtime_id);
  return found == runtimes_.end() ? nullptr : &found->second;
}

const RuntimeHandle* RuntimeManager::get_handle(std::string_view runtime_id) const {
  auto found = runtimes_.find(runtime_id);
  return found == runtimes_.end() ? nullptr : &found->second;
}

// An unknown runtime and a runtime without a session both give nullopt; the caller can't tell them
// apart.
std::optional<std::string> RuntimeManager::session_id_for_runtime(std::string_view runtime_id) const {
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle || handle->session_id.empty()) return std::nullopt;
  return handle->session_id;
}

std::optional<std::string> RuntimeManager::agent_id_by_acp_session(std::string_view acp_session_id) const {
  // A handle's acp_session_id can still be blank, so an empty argument would otherwise match a
  // runtime that has no agent session.
  if (acp_session_id.empty()) return std::nullopt;
  for (const auto& [id, handle] : runtimes_)
    if (handle.acp_session_id == acp_session_id) return id;
  return std::nullopt;
}

// Looks the session id up as a table key and does not read the handles' session_id, so the result
// holds one id at most. running_agent_id_for_collab_session compares the field instead.
std::vector<std::string> RuntimeManager::runtime_ids_for_session(std::string_view session_id) const {
  if (!runtimes_.contains(session_id)) return {};
  return {std::string(session_id)};
}

std::optional<std::string> RuntimeManager::newest_runtime_id_for_session(std::string_view session_id) const {
  if (!runtimes_.contains(session_id)) return std::nullopt;
  return std::string(session_id);
}

// Accepts a bare runtime id or "actor::id", with blanks around each part ignored. For actor "a1",
// " a1 :: r7 " looks up "r7", while "a2::r7" is refused before any lookup. "::r7" has an empty
// prefix and goes straight on to the owner check.
std::optional<std::string> RuntimeManager::resolve_command_agent_id(std::string_view reference,
                                                                    std::string_view actor) const {
  std::string_view id = text::trim(reference);
  if (id.empty()) return std::nullopt;
  actor = text::trim(actor);
  if (auto separator = id.find(kActorSeparator); separator != std::string_view::npos) {
    const std::string_view prefix = text::trim(id.substr(0, separator));
    const std::string_view name = text::trim(id.substr(separator + kActorSeparator.size()));
    if (name.empty()) return std::nullopt;
    if (!actor.empty() && !prefix.empty() && prefix != actor) return std::nullopt;
    id = name;
  }
  const RuntimeHandle* handle = get_handle(id);
  if (!handle) return std::nullopt;
  // The handle's owner is checked even when the reference had no prefix or a matching one. An
  // empty actor, or a handle without an owner, passes.
  if (!actor.empty() && !handle->owner_actor_id.empty() && handle->owner_actor_id != actor)
    return std::nullopt;
  return std::string(id);
}

// First means first in the table's iteration order; created_at plays no part.
std::optional<std::string> RuntimeManager::first_running_agent_id() const {
  for (const auto& [id, handle] : runtimes_)
    if (is_running(handle)) return id;
  return std::nullopt;
}

std::optional<std::string> RuntimeManager::running_agent_id_for_collab_session(
    std::string_view session_id) const {
  // Without this an empty id would match a running handle whose session_id is empty.
  if (session_id.empty()) return std::nullopt;
  for (const auto& [id, handle] : runtimes_)
    if (is_running(handle) && handle.session_id == session_id) return id;
  return std::nullopt;
}

// Status is not looked at, so the handle returned need not be running. The pointer has the same
// lifetime as one from get_handle.
const RuntimeHandle* RuntimeManager::attachment_for_session_actor(std::string_view session_id,
                                                                  std::string_view actor) const {
  session_id = text::trim(session_id);
  actor = text::trim(actor);
  if (session_id.empty()) return nullptr;
  const RuntimeHandle* newest = nullptr;
  for (const auto& [id, handle] : runtimes_) {
    if (handle.session_id != session_id) continue;
    const bool usable = handle.owner_actor_id.empty() || actor.empty() || handle.owner_actor_id == actor;
    // ">=": on equal times the one met later wins.
    if (usable && (!newest || handle.created_at >= newest->created_at)) newest = &handle;
  }
  return newest;
}

// workspace_ref may be either a worktree or a workspace id, so it is compared with both fields;
// one match of the three is enough.
bool RuntimeManager::workspace_runtime_matches(const RuntimeHandle& handle, std::string_view workspace_ref,
                                               std::string_view workspace_id) {
  return handle.worktree == workspace_ref || handle.workspace_id == workspace_ref ||
         handle.workspace_id == workspace_id;
}

WorkspaceOccupancy RuntimeManager::workspace_occupancy(std::string_view workspace_ref,
                                                       std::string_view workspace_id) const {
  // The active turn is tested first because a busy workspace usually has a live runtime too, and
  // would otherwise be reported as merely Attached.
  if (workspace_has_active_turn(workspace_ref, workspace_id)) return WorkspaceOccupancy::Busy;
  for (const auto& [id, handle] : runtimes_)
    if (workspace_runtime_matches(handle, workspace_ref, workspace_id) && is_live(handle))
      return WorkspaceOccupancy::Attached;
  return WorkspaceOccupancy::Free;
}

std::optional<quorval::runtime_env::resolved_env::ResolvedEnvSnapshot> RuntimeManager::workspace_env_snapshot(
    std::string_view workspace_ref, std::string_view workspace_id) const {
  // A live match without a snapshot does not end the search; a later runtime in the same workspace
  // may still supply one.
  for (const auto& [id, handle] : runtimes_)
    if (workspace_runtime_matches(handle, workspace_ref, workspace_id) && is_live(handle) &&
        handle.env_snapshot)
      return handle.env_snapshot;
  return std::nullopt;
}

}  // namespace keshd::runtime
