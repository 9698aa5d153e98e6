#pragma once

// The lexical path rules of role and skill editing: paths named by a caller
// are normalised without touching the disk and must stay inside the
// workspace or the user's home; folder names must be one plain component.
// These are the first gate only: every write and removal is checked again
// on the canonical path (confined_fs.hpp), since a symbolic link can lead a
// lexically inside path anywhere.

#include <expected>
#include <filesystem>
#include <string_view>

#include "workspace/control/error.hpp"

namespace keshd::workspace::roles_skills {

using control::WorkspaceControlError;

// "." dropped, ".." takes the last name away (nothing at the root or at the
// start of a relative path), every other name kept.
std::filesystem::path normalize_lexical(const std::filesystem::path& path);

// True when both normalised, `path`'s components start with all of `root`'s
// (a path is within itself; "/a/bc" is not within "/a/b").
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path);

// Text beginning with "/" as an absolute path, else joined to the workspace;
// normalised and accepted when within the workspace or the home.
// InvalidInput "path escapes workspace and home: <normalised path>".
std::expected<std::filesystem::path, WorkspaceControlError> confine_path(
    std::string_view text, const std::filesystem::path& workspace, const std::filesystem::path& home);

// InvalidInput "unsafe path segment <debug-quoted text>" for the empty text,
// "." and "..", and text holding "/", "\" or NUL.
std::expected<void, WorkspaceControlError> ensure_safe_segment(std::string_view text);

// ensure_safe_segment, and also refuses names beginning with "." (same
// message): such folders are a workspace's own metadata (.git, .quorval,
// .agents), never a role or skill the store creates or deletes.
std::expected<void, WorkspaceControlError> ensure_plain_folder_name(std::string_view text);

// The message of a refused segment.
WorkspaceControlError unsafe_segment(std::string_view text);

}  // namespace keshd::workspace::roles_skills
