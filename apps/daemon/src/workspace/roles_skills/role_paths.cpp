/*
 * Reads the "paths" list of a JSON configuration into file paths, mapping each usable entry by its
 * prefix.
 */
#include "workspace/roles_skills/role_paths.hpp"

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "workspace/roles_skills/role_roots.hpp"

namespace keshd::workspace::roles_skills {
namespace {

namespace fs = std::filesystem;

// Only "~" and "~/" mean the home; "~x" is taken as a folder of the workspace.
fs::path map_entry(std::string_view entry, const fs::path& workspace, const fs::path& home) {
  if (entry.starts_with('/')) return fs::path(std::string(entry));
  if (entry == "~") return home;
  if (entry.starts_with("~/")) return home_join(home, entry.substr(2));
  // Repeated prefixes go too: "././roles" becomes "roles" under the workspace.
  while (entry.starts_with("./"))
    entry.remove_prefix(2);
  return workspace / std::string(entry);
}

}  // namespace

// A wrong shape gives an empty list, and a non-string or blank element is passed over without
// losing the rest. Order and duplicates are kept.
std::vector<fs::path> read_json_paths(const quorval::records::JsonValue& config, const fs::path& workspace,
                                      const fs::path& home) {
  std::vector<fs::path> out;
  if (!config.is_object()) return out;
  auto paths = config.find("paths");
  if (paths == config.end() || !paths->is_array()) return out;
  for (const auto& element : *paths) {
    if (!element.is_string()) continue;
    std::string_view entry = text::trim(element.get_ref<const std::string&>());
    if (entry.empty()) continue;
    out.push_back(map_entry(entry, workspace, home));
  }
  return out;
}

}  // namespace keshd::workspace::roles_skills
