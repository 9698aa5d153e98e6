#include "workspace/team_link.hpp"

#include <system_error>
#include <vector>

#include "config/home_tree.hpp"
#include "core/text.hpp"

namespace keshd::workspace::team_link {
namespace {

namespace fs = std::filesystem;

// The path's components without empty and "." ones, so a trailing "/" or a
// doubled one does not count.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

bool starts_with(const fs::path& path, const fs::path& root) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  if (root_parts.size() > path_parts.size()) return false;
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (path_parts[i] != root_parts[i]) return false;
  }
  return true;
}

}  // namespace

bool path_is_under(std::string_view path, const fs::path& root) {
  const std::string_view trimmed = text::trim(path);
  if (trimmed.empty()) return false;
  std::error_code path_error;
  std::error_code root_error;
  const fs::path canonical_path = fs::canonical(fs::path(trimmed), path_error);
  const fs::path canonical_root = fs::canonical(root, root_error);
  if (!path_error && !root_error) return starts_with(canonical_path, canonical_root);
  return starts_with(fs::path(trimmed), root);
}

bool is_app_workspace(const Layout& layout, std::string_view workspace) {
  if (path_is_under(workspace, layout.team_apps_dir(config::home_tree::active_team(layout)))) return true;
  std::error_code ec;
  fs::directory_iterator it(layout.teams_dir(), ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (path_is_under(workspace, it->path() / "apps")) return true;
  }
  return false;
}

}  // namespace keshd::workspace::team_link
