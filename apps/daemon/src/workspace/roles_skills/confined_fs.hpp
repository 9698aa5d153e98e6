#pragma once

// Writing and removing role and skill folders only where the store may.
//
// A place is judged by its canonical path (links resolved), never by its
// spelling: a folder is accepted when its canonical path lies within the
// canonical path of an allowed root. The file work then happens through a
// descriptor of that canonical folder, reached by walking it from "/" one
// component at a time without following any link (O_NOFOLLOW). A link
// planted between the check and the walk fails the walk instead of leading
// elsewhere; files are replaced and entries removed relative to that
// descriptor (*at calls), so what is written or removed is inside the
// folder that was checked.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"

namespace keshd::workspace::roles_skills::confined {

// The path lexically normalised, then its longest existing prefix resolved
// (links followed) and the rest appended. None when the path holds NUL, is
// not absolute after resolution, or a component cannot be resolved.
std::optional<std::filesystem::path> canonical(const std::filesystem::path& path);

// True when `canonical_path` equals or lies below one of `canonical_roots`.
bool within_any(const std::filesystem::path& canonical_path,
                const std::vector<std::filesystem::path>& canonical_roots);

// The canonical forms of the roots that have one.
std::vector<std::filesystem::path> canonical_all(const std::vector<std::filesystem::path>& roots);

// A descriptor (O_PATH) of `canonical_dir`, reached from "/" without
// following links. With `create`, missing folders are made on the way with
// the default permissions. A link anywhere on the way fails with ELOOP.
std::expected<quorval::fileio::UniqueFd, std::error_code> open_dir(const std::filesystem::path& canonical_dir,
                                                                   bool create);

// Replaces the file `name` of the folder `dir` as a whole (temporary file
// beside it, then rename), with mode 0644. A link at `name` is replaced, not
// followed.
std::expected<void, std::error_code> replace_file_in(int dir, std::string_view name, std::string_view bytes);

// True when the entry `name` of `dir` is a directory (a link followed) that
// holds a regular file `marker` (a link followed).
bool holds_marker(int dir, std::string_view name, std::string_view marker);

// Removes the entry `name` of `dir`: a link or file is unlinked (a link's
// target stays), a folder is removed with everything in it, never following
// a link inside it. Stops at the first failure.
std::expected<void, std::error_code> remove_entry(int dir, std::string_view name);

}  // namespace keshd::workspace::roles_skills::confined
