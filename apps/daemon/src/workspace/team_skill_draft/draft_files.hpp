#pragma once

// Reading inside a draft folder without ever following a symbolic link: the
// skills root is opened and confined once, then every component below it
// (the draft folder, each folder of a relative path, the file itself) is
// opened one at a time and refused when it is a link.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/fileio/unique_fd.hpp"
#include "quorval/skillpack/origin.hpp"
#include "workspace/managed_skill_writer/skills_root.hpp"
#include "workspace/managed_skill_writer/staging.hpp"

namespace keshd::workspace::team_skill_draft {

using managed_skill_writer::OpenDir;
using managed_skill_writer::SkillResult;

// Opens the entry at the normalised relative path `rel` of `draft`. None
// when something on the way is missing or not a folder; a link on any
// component fails with the symlink message naming that component.
SkillResult<std::optional<quorval::fileio::UniqueFd>> open_in_draft(const OpenDir& draft,
                                                                    std::string_view rel);

// The install record, read the same way; none when it is missing, a link,
// not a regular file or not a valid record.
std::optional<quorval::skillpack::origin::SkillOrigin> read_draft_origin(const OpenDir& draft);

}  // namespace keshd::workspace::team_skill_draft
