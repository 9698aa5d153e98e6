#pragma once

// The role and skill records that cross the control store's boundary: the
// two request bodies that create or replace a role or a skill, and the
// answers of the role, skill and state lists.
//
// JSON forms: members are matched exactly (case-sensitive), unknown members
// skipped, a member given twice refused. A request may also come as an
// array of its values in declaration order, of which only the first is
// required. Answers are compact, in declaration order; "invocationName" and
// "source" of a skill are left out when absent, every other member is
// always written. Read errors carry the failing value's path
// (records::Error::to_string_with_path).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/records/describe.hpp"
#include "quorval/records/error.hpp"

namespace keshd::workspace::roles_skills {

// One entry of a role's "Available role skills" section.
struct RoleSkillLinkDto {
  std::string name;
  std::string description;  // the text after the entry's first colon

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RoleSkillLinkDto;
    return rec::record("RoleSkillLinkDto", rec::field("name", &R::name),
                       rec::field("description", &R::description));
  }
  bool operator==(const RoleSkillLinkDto&) const = default;
};

struct RoleRecordDto {
  std::string slug;  // the name of the folder holding ROLE.md
  std::string name;
  std::string description;
  std::string body;
  std::string role;
  std::string when_to_use;
  std::string working_style;
  std::vector<RoleSkillLinkDto> role_skills;
  std::string file_path;
  std::string raw_markdown;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RoleRecordDto;
    return rec::record("RoleRecordDto", rec::field("slug", &R::slug), rec::field("name", &R::name),
                       rec::field("description", &R::description), rec::field("body", &R::body),
                       rec::field("role", &R::role), rec::field("whenToUse", &R::when_to_use),
                       rec::field("workingStyle", &R::working_style),
                       rec::field("roleSkills", &R::role_skills), rec::field("filePath", &R::file_path),
                       rec::field("rawMarkdown", &R::raw_markdown));
  }
  bool operator==(const RoleRecordDto&) const = default;
};

struct ManagedSkillDto {
  std::string filename;  // the skill's folder name
  std::string name;
  std::optional<std::string> invocation_name;
  std::string content;
  std::string description;
  // "claude", "global-agent", "shared", "global-claude", "builtin" or "local".
  std::optional<std::string> source;
  std::string dir_path;  // the folder holding the skill's folder
  std::vector<std::string> linked_roles;
  bool is_role_skill = false;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = ManagedSkillDto;
    return rec::record("ManagedSkillDto", rec::field("filename", &R::filename), rec::field("name", &R::name),
                       rec::field("invocationName", &R::invocation_name).or_default().skip_if_none(),
                       rec::field("content", &R::content), rec::field("description", &R::description),
                       rec::field("source", &R::source).or_default().skip_if_none(),
                       rec::field("dirPath", &R::dir_path), rec::field("linkedRoles", &R::linked_roles),
                       rec::field("isRoleSkill", &R::is_role_skill));
  }
  bool operator==(const ManagedSkillDto&) const = default;
};

struct RolesSkillsMetricsDto {
  std::uint64_t roles_count = 0;
  std::uint64_t skills_count = 0;
  std::uint64_t linked_skills_count = 0;
  std::uint64_t unlinked_skills_count = 0;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RolesSkillsMetricsDto;
    return rec::record("RolesSkillsMetricsDto", rec::field("rolesCount", &R::roles_count),
                       rec::field("skillsCount", &R::skills_count),
                       rec::field("linkedSkillsCount", &R::linked_skills_count),
                       rec::field("unlinkedSkillsCount", &R::unlinked_skills_count));
  }
  bool operator==(const RolesSkillsMetricsDto&) const = default;
};

struct RolesSkillsStateDto {
  std::vector<RoleRecordDto> roles;
  std::vector<ManagedSkillDto> skills;
  // Skill name to the slugs of the roles that list it. The order of the
  // keys of both maps is not part of the answer.
  std::map<std::string, std::vector<std::string>> role_usage_by_skill;
  // Role slug to the skill names its section lists, in file order.
  std::map<std::string, std::vector<std::string>> skill_names_by_role;
  RolesSkillsMetricsDto metrics;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = RolesSkillsStateDto;
    return rec::record(
        "RolesSkillsStateDto", rec::field("roles", &R::roles), rec::field("skills", &R::skills),
        rec::field("roleUsageBySkill", &R::role_usage_by_skill),
        rec::field("skillNamesByRole", &R::skill_names_by_role), rec::field("metrics", &R::metrics));
  }
  bool operator==(const RolesSkillsStateDto&) const = default;
};

// The body that creates or replaces a role.
struct UpsertRoleRequest {
  std::string raw_markdown;                     // the whole ROLE.md
  std::optional<std::string> target_file_path;  // none (or empty): the store chooses

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = UpsertRoleRequest;
    return rec::record("UpsertRoleRequest", rec::field("rawMarkdown", &R::raw_markdown),
                       rec::field("targetFilePath", &R::target_file_path).or_default().skip_if_none());
  }
  bool operator==(const UpsertRoleRequest&) const = default;
};

// The body that creates or replaces a skill.
struct UpsertSkillRequest {
  std::string content;  // the whole SKILL.md
  std::optional<std::string> skill_name;
  std::optional<std::string> dir_path;
  std::optional<std::string> filename;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = UpsertSkillRequest;
    return rec::record("UpsertSkillRequest", rec::field("content", &R::content),
                       rec::field("skillName", &R::skill_name).or_default().skip_if_none(),
                       rec::field("dirPath", &R::dir_path).or_default().skip_if_none(),
                       rec::field("filename", &R::filename).or_default().skip_if_none());
  }
  bool operator==(const UpsertSkillRequest&) const = default;
};

// Request bodies, read with the path of a failing value.
std::expected<UpsertRoleRequest, quorval::records::Error> read_upsert_role_request(std::string_view body);
std::expected<UpsertSkillRequest, quorval::records::Error> read_upsert_skill_request(std::string_view body);

// Answers as compact JSON.
std::string write_role(const RoleRecordDto& role);
std::string write_skill(const ManagedSkillDto& skill);
std::string write_role_list(const std::vector<RoleRecordDto>& roles);
std::string write_skill_list(const std::vector<ManagedSkillDto>& skills);
std::string write_state(const RolesSkillsStateDto& state);

}  // namespace keshd::workspace::roles_skills
