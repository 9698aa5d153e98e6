#pragma once

// Role and skill request and answer records: filled in with the roles and
// skills work.

namespace keshd::workspace::roles_skills {

struct RoleRecordDto {};
struct ManagedSkillDto {};
struct RolesSkillsStateDto {};
struct UpsertRoleRequest {};
struct UpsertSkillRequest {};

}  // namespace keshd::workspace::roles_skills
