#pragma once

// The install record of a skill folder, ".dunmire/origin.json": where the
// skill came from, which version is installed, when, for which team, and the
// manifest of the files the install owns.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/skillpack/file_ops.hpp"
#include "quorval/skillpack/io_error.hpp"
#include "quorval/skillpack/manifest.hpp"

namespace quorval::skillpack::origin {

inline constexpr std::string_view kOriginFileName = "origin.json";

struct SkillOrigin {
  std::uint32_t version = 0;  // 3 for team skills and zip imports, 1 for registry installs
  std::string registry;       // "team", "import" or the public registry's base address
  std::string slug;
  std::string installed_version;            // "installedVersion"
  std::uint64_t installed_at = 0;           // "installedAt", milliseconds since the epoch
  std::optional<std::string> team_id;       // "teamId"
  std::optional<manifest::Manifest> files;  // the files the install owns
  bool operator==(const SkillOrigin&) const = default;
};

// <folder>/.dunmire/origin.json
std::filesystem::path origin_path(const std::filesystem::path& skill_folder);

// nullopt when the file is missing, unreadable or not a valid record.
std::optional<SkillOrigin> read_origin(const std::filesystem::path& skill_folder);

// Creates ".dunmire" when missing and writes the record in place.
std::expected<void, IoError> write_origin(const std::filesystem::path& skill_folder,
                                          const SkillOrigin& origin, FileOps& ops = real_file_ops());

// The file content: pretty JSON with two-space indentation and a final line
// feed. Fails (invalid data) only on text that is not UTF-8.
std::expected<std::string, IoError> format_origin_json(const SkillOrigin& origin);

// nullopt for anything that is not a valid record: bad JSON, a repeated key,
// a missing required key or a value of the wrong type or range.
std::optional<SkillOrigin> parse_origin_json(std::string_view text);

}  // namespace quorval::skillpack::origin
