#pragma once

// Lines of a Markdown text as the role and skill readers see them: split at
// "\n", a "\r" before it dropped, and no empty last line after a final line
// feed.

#include <string_view>
#include <vector>

namespace keshd::workspace::roles_skills {

inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace keshd::workspace::roles_skills
