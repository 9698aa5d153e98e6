#pragma once

// The directory of a team app's main-session worktree: ".<brand>-main".
// Runtimes started inside one get full access by default. The brand is
// read from the environment on every call, so nothing here is cached.

#include <filesystem>
#include <string>

namespace keshd::http::app_ops {

// "." + the brand short name + "-main" (".quorval-main" without a brand).
std::string main_session_worktree_dir_name();

// True when any component of `path` (root, "." and ".." included, each as
// its text) is the main-session worktree directory name; false for an empty
// path.
bool is_main_session_worktree(const std::filesystem::path& path);

}  // namespace keshd::http::app_ops
