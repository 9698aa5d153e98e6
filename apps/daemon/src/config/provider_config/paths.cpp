#include "config/provider_config/paths.hpp"

#include <system_error>

#include "config/home_tree.hpp"

namespace keshd::config::provider_config {

std::filesystem::path default_path(const Layout& layout) {
  return home_tree::active_state_dir(layout) / "backend.toml";
}

std::filesystem::path path_for_team(const Layout& layout, std::string_view team_id) {
  return layout.team_state_dir(team_id) / "backend.toml";
}

bool exists_at(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status: a dangling link is still "there"; reading it then fails
  // with a clear error instead of the daemon silently starting unclaimed.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, error))) return true;
  return std::filesystem::exists(
      std::filesystem::symlink_status(path.parent_path() / "supabase.toml", error));
}

}  // namespace keshd::config::provider_config
