#pragma once

// The roles-and-skills catalogue of a workspace, read from disk on every
// call (nothing is cached). A scan is all or nothing: the first failure to
// list a folder or read an existing ROLE.md or SKILL.md ends it with Io.
// Roots that are missing or not folders, entries that are not folders or
// whose names are not UTF-8, and folders without the expected file are
// skipped silently. Links are followed: reading goes wherever the
// workspace's author and the user pointed (writing does not; see
// confined_fs.hpp).
//
// Skill roots, first holder of a folder name wins:
//   1 <workspace>/.claude/skills   "claude"
//   2 <home>/.agents/skills        "global-agent"
//   3 <workspace>/.agents/skills   "shared"
//   4 <home>/.claude/skills        "global-claude"
// A skill is a folder holding SKILL.md directly in a root, or one level
// deeper inside a folder that holds none. Built-in names take the source
// "builtin". Role skills are the folders with SKILL.md in the "skills"
// folder of each role root (source "local").

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/control/error.hpp"
#include "workspace/roles_skills/records.hpp"

namespace keshd::workspace::roles_skills {

// A skill as first read from disk.
struct RawSkill {
  std::string folder_name;
  std::string display_name;
  std::string invocation_name;
  std::string content;
  std::string source;
  std::string dir_path;  // the folder holding the skill's folder
  bool is_role_skill = false;

  bool operator==(const RawSkill&) const = default;
};

// One skill root; the lower rank wins a folder name.
struct SkillDirSpec {
  std::filesystem::path root;
  std::string label;
  unsigned rank = 0;
};

template <class T>
using ScanResult = std::expected<T, control::WorkspaceControlError>;

// The four skill roots in order; home paths built from the home's text.
std::vector<SkillDirSpec> skill_roots(const std::filesystem::path& workspace,
                                      const std::filesystem::path& home);

// Nothing when the folder holds no regular SKILL.md; Io when it cannot be read.
ScanResult<std::optional<RawSkill>> try_load_skill_from_root(const std::filesystem::path& folder,
                                                             const std::string& name,
                                                             const std::filesystem::path& holder,
                                                             const std::string& label);

// The skills of one root (and one level deeper), in listing order; empty
// when the root is not a folder.
ScanResult<std::vector<RawSkill>> load_skills_from_dir(const std::filesystem::path& root,
                                                       const std::string& label);

// The whole catalogue; Io "home directory not found" without a home.
ScanResult<RolesSkillsStateDto> scan_roles_skills_state(const std::filesystem::path& workspace);

// <home>/.agents/skills when it is a folder; else none.
std::vector<std::filesystem::path> team_skill_roots();

}  // namespace keshd::workspace::roles_skills
