#pragma once

// The files of a draft as a read lists them: every file of the publish pack
// other than SKILL.md with its size, warnings about limits that would block
// a publish, and the count of files the ignore rules keep out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "workspace/managed_skill_writer/validation.hpp"
#include "workspace/team_skill_draft/records.hpp"

namespace keshd::workspace::team_skill_draft {

struct ListedPackFile {
  std::string path;
  std::uint64_t size = 0;
};

struct PackListing {
  std::vector<DraftPackFile> entries;
  std::vector<std::string> warnings;
  std::uint64_t total_bytes = 0;  // of the listed files
  std::uint64_t excluded = 0;
};

managed_skill_writer::SkillResult<PackListing> list_pack_files(const std::filesystem::path& draft);

}  // namespace keshd::workspace::team_skill_draft
