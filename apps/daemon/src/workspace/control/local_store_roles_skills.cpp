/*
 * Serves the roles and skills of one workspace by handing its decoded path to the roles_skills
 * functions and returning what they answer. Both list reads go through get_roles_skills_state()
 * and keep one part of its result. Neither the layout nor the hooks are used, so the workspace
 * path alone decides which files are meant.
 */
#include "workspace/control/local_control_store.hpp"
#include "workspace/control/workspace_id.hpp"
#include "workspace/roles_skills/editing.hpp"
#include "workspace/roles_skills/scan.hpp"

// Role and skill operations: the identifier is decoded first (its error
// returned unchanged, before any lock); reads take no lock, changes hold
// the store's write lock to the end.

namespace keshd::workspace::control {

// As no lock is held, a scan running beside a put or delete may see the files before, during or
// after that change.
ControlResult<roles_skills::RolesSkillsStateDto> LocalControlStore::get_roles_skills_state(
    std::string_view workspace_id) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  return roles_skills::scan_roles_skills_state(*workspace);
}

// Costs a full scan of roles and skills. A caller that needs both lists should take them from one
// get_roles_skills_state() call, since two separate scans may see different states.
ControlResult<std::vector<roles_skills::ManagedSkillDto>> LocalControlStore::get_skills(
    std::string_view workspace_id) {
  auto state = get_roles_skills_state(workspace_id);
  if (!state) return std::unexpected(state.error());
  // The explicit move is needed because a member of a local is not moved by a plain return; it
  // would be copied.
  return std::move(state->skills);
}

ControlResult<std::vector<roles_skills::RoleRecordDto>> LocalControlStore::get_roles(
    std::string_view workspace_id) {
  auto state = get_roles_skills_state(workspace_id);
  if (!state) return std::unexpected(state.error());
  return std::move(state->roles);
}

ControlResult<roles_skills::ManagedSkillDto> LocalControlStore::put_skill(
    std::string_view workspace_id, std::string_view name, const roles_skills::UpsertSkillRequest& request) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  // The lock needs a name: an unnamed temporary would be released at the end of this line. The
  // mutex is not recursive, so nothing called while it is held may enter a changing method of this
  // store.
  auto lock = lock_writes();
  return roles_skills::put_skill(*workspace, name, request);
}

// The outcome is chosen by roles_skills::delete_skill(), not fixed here as in the provider
// changes.
ControlResult<ApplyOutcome> LocalControlStore::delete_skill(std::string_view workspace_id,
                                                            std::string_view name,
                                                            const std::optional<std::string>& dir_path) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  auto lock = lock_writes();
  return roles_skills::delete_skill(*workspace, name, dir_path);
}

ControlResult<roles_skills::RoleRecordDto> LocalControlStore::put_role(
    std::string_view workspace_id, std::string_view name, const roles_skills::UpsertRoleRequest& request) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  auto lock = lock_writes();
  return roles_skills::put_role(*workspace, name, request);
}

// Shares its mutex with the other changing operations, so it also waits for a change made in a
// different workspace.
ControlResult<ApplyOutcome> LocalControlStore::delete_role(std::string_view workspace_id,
                                                           std::string_view name,
                                                           const std::optional<std::string>& file_path) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  auto lock = lock_writes();
  return roles_skills::delete_role(*workspace, name, file_path);
}

}  // namespace keshd::workspace::control
