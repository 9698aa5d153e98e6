/*
 * Converts between JSON text and the records by handing each type to the records library, which
 * works from its describe(). A body that cannot be read comes back as an error value.
 */
#include "workspace/roles_skills/records.hpp"

#include "quorval/records/json.hpp"

namespace keshd::workspace::roles_skills {

namespace rec = quorval::records;

// Only the JSON is judged here; whether the target path or role name is acceptable is settled in
// put_role.
std::expected<UpsertRoleRequest, rec::Error> read_upsert_role_request(std::string_view body) {
  return rec::from_json<UpsertRoleRequest>(body);
}

std::expected<UpsertSkillRequest, rec::Error> read_upsert_skill_request(std::string_view body) {
  return rec::from_json<UpsertSkillRequest>(body);
}

std::string write_role(const RoleRecordDto& role) {
  return rec::to_json(role);
}

std::string write_skill(const ManagedSkillDto& skill) {
  return rec::to_json(skill);
}

std::string write_role_list(const std::vector<RoleRecordDto>& roles) {
  return rec::to_json(roles);
}

std::string write_skill_list(const std::vector<ManagedSkillDto>& skills) {
  return rec::to_json(skills);
}

std::string write_state(const RolesSkillsStateDto& state) {
  return rec::to_json(state);
}

}  // namespace keshd::workspace::roles_skills
