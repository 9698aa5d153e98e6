#include "runtime/pi_rpc/session_paths.hpp"

#include <algorithm>
#include <system_error>

#include "config/home_tree.hpp"
#include "runtime/pi_rpc/process/launch_files.hpp"

namespace keshd::runtime::pi_rpc {

namespace fs = std::filesystem;

fs::path sessions_root(const Layout& layout) {
  return config::home_tree::active_state_dir(layout) / "pi-sessions";
}

fs::path session_dir_for(const Layout& layout, std::string_view canonical_worktree) {
  return sessions_root(layout) / process::worktree_hash(fs::path(canonical_worktree));
}

bool lies_inside_session_dir(const fs::path& session_dir, const fs::path& path) {
  if (path.empty() || !path.is_absolute()) return false;
  std::error_code error;
  const fs::path dir = fs::weakly_canonical(session_dir, error);
  if (error) return false;
  const fs::path file = fs::weakly_canonical(path, error);
  if (error) return false;
  // weakly_canonical leaves a dangling link as it is; opening the file
  // would then create it wherever the link points.
  fs::path prefix;
  for (const fs::path& part : file) {
    prefix /= part;
    if (fs::is_symlink(fs::symlink_status(prefix, error))) return false;
  }
  auto dir_part = dir.begin();
  auto file_part = file.begin();
  for (; dir_part != dir.end(); ++dir_part, ++file_part) {
    // weakly_canonical keeps a trailing separator as an empty last element.
    if (dir_part->empty() && std::next(dir_part) == dir.end()) break;
    if (file_part == file.end() || *file_part != *dir_part) return false;
  }
  return file_part != file.end() && !file_part->empty();
}

}  // namespace keshd::runtime::pi_rpc
