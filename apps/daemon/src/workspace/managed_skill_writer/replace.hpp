#pragma once

// Replacing a live pack folder as a whole: copy it into a fresh staging
// folder, apply the change there, check the result, move the live pack to a
// backup, move the staging folder into place, and drop the backup. Shared by
// the pack update and the team draft update.

#include <string>
#include <string_view>
#include <vector>

#include "workspace/managed_skill_writer/skills_root.hpp"
#include "workspace/managed_skill_writer/staging.hpp"

namespace keshd::workspace::managed_skill_writer {

struct PackChange {
  std::string content;  // new SKILL.md; empty keeps the current one
  std::vector<PackFile> files;
  std::vector<std::string> delete_files;
};

// The new pack digest. Failures before the backup rename leave the live
// pack untouched; a failed publish restores it from the backup. The staging
// folder is removed on every failure.
SkillResult<std::string> replace_pack(const SkillsRoot& root, const std::string& slug,
                                      std::string_view staging_prefix, const PackChange& change);

}  // namespace keshd::workspace::managed_skill_writer
