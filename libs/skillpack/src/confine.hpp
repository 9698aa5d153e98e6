#pragma once

// Keeping the paths of a manifest inside their skill folder: manifest paths
// come from files on disk (origin.json, pack listings) and must never reach
// a file outside the folder they describe.

#include <filesystem>
#include <string_view>

namespace quorval::skillpack {

// A non-empty relative path without ".." components or NUL bytes.
bool is_safe_relative(std::string_view manifest_path);

// `path` lexically normalized, without a trailing separator.
std::filesystem::path clean_path(const std::filesystem::path& path);

// True when `path` lies strictly below `folder` (both compared lexically,
// after clean_path).
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True when the folder that holds `target` resolves, following symbolic
// links, to `root` or a place below it. `root_canonical` must be canonical.
bool parent_resolves_inside(const std::filesystem::path& root_canonical, const std::filesystem::path& target);

}  // namespace quorval::skillpack
