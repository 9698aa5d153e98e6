#pragma once

// Team skill drafts: the working copy of a team skill installed for this
// member, the folder named by its slug in "<home>/.agents/skills". A read
// answers at most 65,536 bytes of JSON where dropping SKILL.md's text and
// file entries can achieve it; a file read pages through one file in
// chunks; an update requires the digest of a previous read and replaces the
// draft as a whole through a staging folder and one rename.
//
// Reads never follow a symbolic link below the skills root, which must lie
// inside the home folder. Blocking file work on the caller's thread; no
// lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/records.hpp"
#include "workspace/managed_skill_writer/records.hpp"
#include "workspace/managed_skill_writer/validation.hpp"
#include "workspace/team_skill_draft/records.hpp"

namespace keshd::workspace::team_skill_draft {

using backend::records::TeamSkillRow;
using managed_skill_writer::SkillResult;

inline constexpr std::size_t kDefaultChunkBytes = 16'384;
inline constexpr std::size_t kMaxChunkBytes = 32'768;
// A file read holds the whole file in memory to hash it and tell text from
// binary; larger files are refused rather than read.
inline constexpr std::size_t kMaxReadFileBytes = 64 * 1024 * 1024;

// "<home>/.agents/skills/<slug>"
std::filesystem::path effective_team_skill_dir(std::string_view slug, const std::filesystem::path& home);

SkillResult<TeamSkillDraftView> get_team_skill_draft(const std::filesystem::path& home,
                                                     std::string_view team_id, const TeamSkillRow& row);

SkillResult<DraftFileRead> read_team_skill_draft_file(const std::filesystem::path& home,
                                                      std::string_view team_id, const TeamSkillRow& row,
                                                      std::string_view path, std::uint64_t offset,
                                                      std::optional<std::uint64_t> limit);

SkillResult<TeamSkillDraftUpdateResult> update_team_skill_draft(
    const std::filesystem::path& home, std::string_view team_id, const TeamSkillRow& row,
    const managed_skill_writer::UpdatePackRequest& request);

}  // namespace keshd::workspace::team_skill_draft
