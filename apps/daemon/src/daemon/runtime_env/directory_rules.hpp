#pragma once

// The small path rules of runtime starts: when two folders are the same
// directory, when a folder is a chat gateway's scratch directory, whether a
// requested worktree exists, and when a running runtime shares the
// workspace of a new start.
//
// Folders are compared as directories: made canonical where possible, then
// by path components, so repeated and trailing separators and inner "."
// components do not matter.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace keshd::daemon::runtime_env {

inline constexpr std::string_view kWorkspacePathUnavailable = "WORKSPACE_PATH_UNAVAILABLE";

// Both paths canonical (links resolved) when both can be; else both as
// given. Then equal as bytes or by components.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// A last component "keshd-gateway-" followed by 8 hexadecimal digits (either
// case) directly under /tmp or under the process's temporary directory.
bool is_daemon_gateway_scratch_directory(const std::filesystem::path& path);

// The trimmed path when it names an existing directory (links followed),
// else the code "WORKSPACE_PATH_UNAVAILABLE".
std::expected<std::string, std::string> path_bearing_worktree(std::string_view path);

// Equal workspace ids (two empty ones included); else the same non-empty
// worktree when at least one of the ids is empty.
bool same_runtime_workspace(std::string_view running_worktree, std::string_view running_workspace_id,
                            std::string_view requested_worktree, std::string_view requested_workspace_id);

}  // namespace keshd::daemon::runtime_env
