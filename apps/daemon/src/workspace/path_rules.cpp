/*
 * Splits paths into components by their text, and builds the comparisons, depth and last name on
 * that split. A ".." is kept as an ordinary component, so "/a/../b" and "/b" differ.
 */
#include "workspace/path_rules.hpp"

#include <algorithm>
#include <string_view>

namespace keshd::workspace::path_rules {

std::vector<std::string> components(const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> out;
  std::size_t pos = 0;
  if (!text.empty() && text.front() == '/') {
    out.emplace_back("/");
    pos = text.find_first_not_of('/');
    // Only separators, as in "//": the root is the single component.
    if (pos == std::string::npos) return out;
  }
  while (pos < text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view name(text.data() + pos, end - pos);
    // "./a/./b" gives ".", "a", "b"; in "/./a" the root is already stored, so the dot is dropped.
    const bool leading_dot = name == "." && out.empty();
    if (!name.empty() && (name != "." || leading_dot)) out.emplace_back(name);
    pos = end + 1;
  }
  return out;
}

bool equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Identical text needs no splitting.
  return a.native() == b.native() || components(a) == components(b);
}

bool starts_with(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto whole = components(path);
  const auto prefix = components(base);
  // The size test must come first, or std::equal would read past the end of a shorter path.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

std::size_t depth(const std::filesystem::path& path) {
  return components(path).size();
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
  const auto parts = components(path);
  if (parts.empty()) return std::nullopt;
  const std::string& last = parts.back();
  if (last == "/" || last == ".." || last == ".") return std::nullopt;
  return last;
}

}  // namespace keshd::workspace::path_rules
