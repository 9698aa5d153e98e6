#pragma once

// The rules a skill pack must meet before it is written: slugs, pack-relative
// paths, file encodings, the SKILL.md front matter, symbolic links and the
// size and count limits of a whole pack tree, and the pack digest.
//
// Messages are fixed texts; a text "in quoted form" is debug_quoted (double
// quotes, backslash escapes).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "workspace/managed_skill_writer/error.hpp"
#include "workspace/managed_skill_writer/records.hpp"

namespace keshd::workspace::managed_skill_writer {

inline constexpr std::uint64_t kMaxFileBytes = 5'242'880;   // one file, SKILL.md included
inline constexpr std::uint64_t kMaxPackBytes = 26'214'400;  // all files together
inline constexpr std::uint64_t kMaxPackFiles = 500;         // SKILL.md included
inline constexpr std::string_view kSkillFile = "SKILL.md";

template <class T>
using SkillResult = std::expected<T, ManagedSkillError>;

// ASCII: a lower-case letter, then letters, digits and single hyphens, not
// ending with a hyphen (no length bound). Any non-ASCII byte: the skill-pack
// library's publishable-slug rule.
bool is_valid_slug(std::string_view slug);

// "./docs//guide.md" -> "docs/guide.md". Refuses empty paths, backslashes,
// absolute paths and "..", and the pack's own "SKILL.md".
SkillResult<std::string> normalize_pack_rel_path(std::string_view path);

// The file's bytes: `content` as given ("utf8"), or decoded ("base64").
SkillResult<std::string> decode_pack_file(const PackFileInput& file);

// A closed front matter block with a non-blank `name` equal to the slug and
// a non-blank `description`.
SkillResult<void> validate_strict_frontmatter(std::string_view skill_md, std::string_view slug);

// Reads <pack>/SKILL.md (regular file, not through a link, UTF-8) and holds
// it to the strict front matter rule.
SkillResult<void> verify_final_skill_md(const std::filesystem::path& pack, std::string_view slug);

// Fails when `path` itself is a symbolic link; passes when its metadata
// cannot be read.
SkillResult<void> reject_symlink(const std::filesystem::path& path);

// No link anywhere in the tree, and the indexed files within the count,
// per-file and total limits. Files the ignore rules exclude count for none.
SkillResult<void> validate_pack_tree_limits(const std::filesystem::path& pack);

// "sha256:" and 64 hex digits over the pack's manifest.
SkillResult<std::string> pack_digest(const std::filesystem::path& pack);

}  // namespace keshd::workspace::managed_skill_writer
