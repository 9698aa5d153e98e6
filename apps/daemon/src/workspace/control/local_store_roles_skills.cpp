#include "workspace/control/local_control_store.hpp"
#include "workspace/control/workspace_id.hpp"
#include "workspace/roles_skills/scan.hpp"

// Role and skill operations: the identifier is decoded first (its error
// returned unchanged); reads take no lock. The changing operations are
// placeholders until they are built.

namespace keshd::workspace::control {
namespace {
WorkspaceControlError not_built() {
  return WorkspaceControlError::io("not built");
}
}  // namespace

ControlResult<roles_skills::RolesSkillsStateDto> LocalControlStore::get_roles_skills_state(
    std::string_view workspace_id) {
  auto workspace = decode_workspace_path(workspace_id);
  if (!workspace) return std::unexpected(workspace.error());
  return roles_skills::scan_roles_skills_state(*workspace);
}

ControlResult<std::vector<roles_skills::ManagedSkillDto>> LocalControlStore::get_skills(
    std::string_view workspace_id) {
  auto state = get_roles_skills_state(workspace_id);
  if (!state) return std::unexpected(state.error());
  return std::move(state->skills);
}

ControlResult<std::vector<roles_skills::RoleRecordDto>> LocalControlStore::get_roles(
    std::string_view workspace_id) {
  auto state = get_roles_skills_state(workspace_id);
  if (!state) return std::unexpected(state.error());
  return std::move(state->roles);
}

ControlResult<roles_skills::ManagedSkillDto> LocalControlStore::put_skill(
    std::string_view, std::string_view, const roles_skills::UpsertSkillRequest&) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::delete_skill(std::string_view, std::string_view,
                                                            const std::optional<std::string>&) {
  return std::unexpected(not_built());
}
ControlResult<roles_skills::RoleRecordDto> LocalControlStore::put_role(
    std::string_view, std::string_view, const roles_skills::UpsertRoleRequest&) {
  return std::unexpected(not_built());
}
ControlResult<ApplyOutcome> LocalControlStore::delete_role(std::string_view, std::string_view,
                                                           const std::optional<std::string>&) {
  return std::unexpected(not_built());
}

}  // namespace keshd::workspace::control
