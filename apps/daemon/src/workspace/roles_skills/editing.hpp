#pragma once

// Creating, replacing and removing roles and skills of a workspace. The
// control store calls these with the decoded workspace, under its write
// lock. Nothing is rolled back: a folder made before a later failure stays.
//
// Where they may write or remove is write_roots.hpp; how that is held at
// the moment of the change is confined_fs.hpp. SKILL.md and ROLE.md are
// replaced as a whole (temporary file, then rename), never truncated in
// place. Folder names beginning with "." are refused, and so is the role
// name "skills", which names the role skills folder of every roles root.
//
// Errors: InvalidInput for a refused name or place ("unsafe path segment
// "…"", "path escapes workspace and home: …", "role path outside managed
// role roots: …", "role file path has no parent", "role file path must
// end in .md: …", "reserved role name "skills""); NotFound "skill <name>
// not found", "role <slug> not found", "skill <name> not found after
// write"; Io with the system's text, or "home directory not found".

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "workspace/control/apply_outcome.hpp"
#include "workspace/control/error.hpp"
#include "workspace/roles_skills/records.hpp"

namespace keshd::workspace::roles_skills {

template <class T>
using EditResult = std::expected<T, control::WorkspaceControlError>;

// Writes <base>/<folder>/SKILL.md: base "dirPath" (confined) or
// <workspace>/.agents/skills; folder "filename", else the slug of
// "skillName", else `skill_id`. Answers the skill as read back.
EditResult<ManagedSkillDto> put_skill(const std::filesystem::path& workspace, std::string_view skill_id,
                                      const UpsertSkillRequest& request);

// Removes the skill folder `name` (a folder holding SKILL.md) from
// `dir_text` (confined), or else from <workspace>/.agents/skills or the
// skills folder of a meta roles folder. A link is removed, not its target.
EditResult<control::ApplyOutcome> delete_skill(const std::filesystem::path& workspace, std::string_view name,
                                               const std::optional<std::string>& dir_text);

// Writes "rawMarkdown" (with a final line feed) to "targetFilePath" when
// given, else to <workspace>/.<brand>/roles/<role_id>/ROLE.md. Answers the
// role as read from that text.
EditResult<RoleRecordDto> put_role(const std::filesystem::path& workspace, std::string_view role_id,
                                   const UpsertRoleRequest& request);

// Removes the folder of the ROLE.md `file_text` names, or else the first
// role root's folder `slug`; either must hold ROLE.md.
EditResult<control::ApplyOutcome> delete_role(const std::filesystem::path& workspace, std::string_view slug,
                                              const std::optional<std::string>& file_text);

}  // namespace keshd::workspace::roles_skills
