/*
 * Derives a skill's name, description and folder name from text, and builds the text to store for
 * a skill. Reading prefers the front matter, then the first heading, then what the caller
 * supplies. Writing adds a front matter and a heading only where the text does not already begin
 * with "---". The functions work on their arguments alone and touch no files.
 */
#include "workspace/roles_skills/skill_markdown.hpp"

#include <optional>
#include <vector>

#include "core/text.hpp"
#include "quorval/types/skill_frontmatter.hpp"
#include "workspace/roles_skills/text_lines.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace frontmatter = quorval::types::skill_frontmatter;

constexpr std::size_t kSummaryChars = 200;

std::optional<std::string> heading_name(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    // No space is needed after the "#"s: "#Lint" and "## Lint" both give "Lint", while a bare "##"
    // is passed over and the search goes on.
    if (!line.starts_with('#')) continue;
    while (line.starts_with('#'))
      line.remove_prefix(1);
    line = text::trim(line);
    if (!line.empty()) return std::string(line);
  }
  return std::nullopt;
}

// The ASCII that a code point leaves after full lower-casing and the filter
// of skill_folder_slug. Only two non-ASCII characters lower-case to ASCII
// letters: U+0130 (to "i" and a combining dot, which the filter drops) and
// the Kelvin sign U+212A (to "k"); every other one is dropped.
std::optional<char> slug_char(char32_t code) {
  if (code >= 'A' && code <= 'Z') return static_cast<char>(code - 'A' + 'a');
  if ((code >= 'a' && code <= 'z') || (code >= '0' && code <= '9') || code == '-')
    return static_cast<char>(code);
  if (code == 0x130) return 'i';
  if (code == 0x212A) return 'k';
  return std::nullopt;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the length. A byte that cannot start a sequence counts
    // as one code point of its own value, which is above ASCII and so is dropped by slug_char.
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below does
    // not read past the end.
    if (i + length > text.size()) length = 1;
    char32_t code = length == 1 ? lead
                                : (length == 2   ? lead & 0x1F
                                   : length == 3 ? lead & 0x0F
                                                 : lead & 0x07);
    // Each further byte adds six bits: for E2 84 AA the code goes from 0x2 to 0x84 to 0x212A, the
    // Kelvin sign.
    for (std::size_t k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(code);
    i += length;
  }
  return out;
}

}  // namespace

std::string extract_skill_name(std::string_view text, std::string_view fallback) {
  const frontmatter::ParsedFrontmatter parsed = frontmatter::parse_frontmatter(text);
  if (auto name = parsed.string("name")) return *name;
  if (auto heading = heading_name(text)) return *heading;
  return std::string(fallback);
}

std::string extract_skill_description(std::string_view text, std::string_view fallback) {
  const frontmatter::ParsedFrontmatter parsed = frontmatter::parse_frontmatter(text);
  if (auto description = parsed.string("description")) return *description;
  // A text with the heading "# Lint" and no front matter thus has "Lint" as both name and
  // description.
  return extract_skill_name(text, fallback);
}

std::string ensure_frontmatter(std::string_view text, std::string_view name, std::string_view title) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.starts_with("---")) return std::string(trimmed) + "\n";

  std::string summary;
  const std::vector<std::string_view> lines = split_lines(trimmed);
  // Empty lines count among the three: "a", "", "b", "c" gives "a", two spaces and "b". An empty
  // text gives an empty summary.
  for (std::size_t i = 0; i < lines.size() && i < 3; ++i) {
    if (i > 0) summary += ' ';
    summary += lines[i];
  }
  summary = std::string(text::first_chars(summary, kSummaryChars));

  std::string out;
  out += "---\n";
  out += "name: " + std::string(name) + "\n";
  out += "description: " + summary + "\n";
  out += "---\n";
  out += "\n";
  out += "# " + std::string(title) + "\n";
  out += "\n";
  out += std::string(trimmed) + "\n";
  return out;
}

std::string skill_folder_slug(std::string_view skill_name) {
  std::string joined;
  bool first = true;
  // The "-" goes between words before their characters are filtered: "Über Lint 2" becomes
  // "ber-lint-2".
  for (std::string_view word : text::split_white_space(text::trim(skill_name))) {
    if (!first) joined += '-';
    first = false;
    for (char32_t code : code_points(word)) {
      if (auto kept = slug_char(code)) joined += *kept;
    }
  }
  return joined;
}

}  // namespace keshd::workspace::roles_skills
