#pragma once

// What the store reads from a SKILL.md (its name and description) and the
// text it writes for a new one.

#include <string>
#include <string_view>

namespace keshd::workspace::roles_skills {

// The first that applies: the front matter's "name" (a single value, not
// blank, trimmed); the first line beginning with "#" that has text after its
// leading "#"s (that text, trimmed); the fallback.
std::string extract_skill_name(std::string_view text, std::string_view fallback);

// The front matter's "description" (a single value, not blank, trimmed),
// else extract_skill_name of the same text and fallback.
std::string extract_skill_description(std::string_view text, std::string_view fallback);

// The text to store as SKILL.md. Text that (trimmed) begins with "---" is
// kept as it is, trimmed, with one final line feed. Any other text gets a
// front matter ("name: <name>", "description: <first three lines joined by
// spaces, cut to 200 characters>") and a "# <title>" heading above it.
// Nothing is quoted or escaped.
std::string ensure_frontmatter(std::string_view text, std::string_view name, std::string_view title);

// A skill folder name made from a display name: trimmed, lower-cased, its
// words joined with "-", then only ASCII letters, digits and "-" kept.
// Empty when nothing is left.
std::string skill_folder_slug(std::string_view skill_name);

}  // namespace keshd::workspace::roles_skills
