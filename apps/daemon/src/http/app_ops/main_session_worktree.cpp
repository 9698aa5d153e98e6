/*
 * Builds the worktree's directory name from the environment's brand and compares it with whole
 * path components, so a longer name that merely contains it does not match.
 */
#include "http/app_ops/main_session_worktree.hpp"

#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::http::app_ops {

std::string main_session_worktree_dir_name() {
  return "." + quorval::runtime_env::storage_namespace::brand_short_name_from_env() + "-main";
}

bool is_main_session_worktree(const std::filesystem::path& path) {
  const std::string name = main_session_worktree_dir_name();
  for (const auto& component : path) {
    if (component.string() == name) return true;
  }
  return false;
}

}  // namespace keshd::http::app_ops
