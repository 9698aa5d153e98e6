#include "workspace/control/local_control_store.hpp"

// Role and skill operations (placeholder until that area is built).

namespace keshd::workspace::control {
namespace {
WorkspaceControlError not_built() {
  return WorkspaceControlError::io("not built");
}
}  // namespace

ControlResult<roles_skills::RolesSkillsStateDto> LocalControlStore::get_roles_skills_state(std::string_view) {
  return std::unexpected(not_built());
}
ControlResult<std::vector<roles_skills::ManagedSkillDto>> LocalControlStore::get_skills(std::string_view) {
  return std::unexpected(not_built());
}
ControlResult<std::vector<roles_skills::RoleRecordDto>> LocalControlStore::get_roles(std::string_view) {
  return std::unexpected(not_built());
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
