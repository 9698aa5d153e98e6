/*
 * Parses a ROLE.md in one pass over normalised text: line ends are unified, the front matter is
 * split from the body, and the named sections are then cut out of the body. The role skills
 * section is cut the same way and broken further into links. The helpers pass views, and the
 * record receives copies.
 */
#include "workspace/roles_skills/role_markdown.hpp"

#include <optional>
#include <vector>

#include "core/text.hpp"
#include "workspace/roles_skills/text_lines.hpp"

namespace keshd::workspace::roles_skills {
namespace {

// Only A to Z are folded; other bytes, including those of UTF-8 letters, must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

struct Split {
  std::optional<std::string_view> frontmatter;
  std::string_view body;
};

// For "---\nname: a\n---\nBody" the close is found at 11: the front matter is the 7 bytes from 4,
// "name: a", and the body starts at 15 with a line feed, which is then removed.
Split split_frontmatter(std::string_view text) {
  if (!text.starts_with("---\n")) return {std::nullopt, text};
  // The search starts after the opening "---\n", so "---\n---" opens nothing.
  std::size_t close = text.find("\n---", 4);
  if (close == std::string_view::npos) return {std::nullopt, text};
  std::string_view body = text.substr(close + 4);
  while (body.starts_with('\n'))
    body.remove_prefix(1);
  return {text.substr(4, close - 4), body};
}

// "- `lint`: Runs: all" gives name "lint" and description "Runs: all". Lines without a dash, a
// colon or a name are skipped.
std::vector<RoleSkillLinkDto> read_role_skills(std::string_view section) {
  std::vector<RoleSkillLinkDto> links;
  for (std::string_view line : split_lines(section)) {
    line = text::trim(line);
    if (!line.starts_with('-')) continue;
    while (line.starts_with('-'))
      line.remove_prefix(1);
    line = text::trim(line);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = text::trim(line.substr(0, colon));
    while (name.starts_with('`'))
      name.remove_prefix(1);
    while (name.ends_with('`'))
      name.remove_suffix(1);
    name = text::trim(name);
    if (name.empty()) continue;
    links.push_back({std::string(name), std::string(text::trim(line.substr(colon + 1)))});
  }
  return links;
}

}  // namespace

std::string get_section(std::string_view markdown, std::string_view name) {
  const std::string heading = "## " + std::string(name);
  const std::string_view wanted = text::trim(heading);
  bool open = false;
  std::string collected;
  bool first = true;
  for (std::string_view line : split_lines(markdown)) {
    // Tested before the end-of-section check, since a repeated heading also begins with "## " and
    // would otherwise end the section.
    if (equals_ignore_ascii_case(text::trim(line), wanted)) {
      open = true;
      continue;
    }
    if (!open) continue;
    // The line is not trimmed here, so "### " and indented headings stay part of the section.
    if (line.starts_with("## ")) break;
    if (!first) collected += '\n';
    collected += line;
    first = false;
  }
  return std::string(text::trim(collected));
}

RoleRecordDto parse_role_markdown(std::string_view text, std::string_view slug, std::string_view file_path) {
  // Must outlive `split`, whose views point into it.
  const std::string normalized = quorval::types::text::crlf_to_lf(text);
  const Split split = split_frontmatter(normalized);

  RoleRecordDto role;
  role.slug = std::string(slug);
  // The slug stands in until the front matter has a "name" line; an empty value there still
  // replaces it.
  role.name = std::string(slug);
  if (split.frontmatter) {
    for (std::string_view line : split_lines(*split.frontmatter)) {
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = text::trim(line.substr(0, colon));
      std::string_view value = text::trim(line.substr(colon + 1));
      if (key == "name") role.name = std::string(value);
      if (key == "description") role.description = std::string(value);
    }
  }
  role.body = std::string(split.body);
  role.role = get_section(split.body, "Role");
  role.when_to_use = get_section(split.body, "When to use");
  role.working_style = get_section(split.body, "Working style");
  role.role_skills = read_role_skills(get_section(split.body, "Available role skills"));
  role.file_path = std::string(file_path);
  // Trimmed, so the final line feed that put_role adds does not appear in the record.
  role.raw_markdown = std::string(text::trim(normalized));
  return role;
}

}  // namespace keshd::workspace::roles_skills
