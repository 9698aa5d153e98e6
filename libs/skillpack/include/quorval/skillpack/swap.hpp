#pragma once

// Replacing the files an install owns with those of a new pack, leaving the
// files the user added in place, and removing an install's own files.

#include <expected>
#include <filesystem>
#include <optional>

#include "quorval/skillpack/file_ops.hpp"
#include "quorval/skillpack/io_error.hpp"
#include "quorval/skillpack/manifest.hpp"

namespace quorval::skillpack::swap {

// Copies every managed file of `staged` into `live` and deletes the regular
// files that only `previous` lists. Stops at the first failure without
// undoing anything (commit_staged_pack does that).
std::expected<void, IoError> swap_managed_files(const std::filesystem::path& live,
                                                const std::filesystem::path& staged,
                                                const std::optional<manifest::Manifest>& previous,
                                                FileOps& ops = real_file_ops());

// Uninstall: deletes the regular files `manifest` lists and ".dunmire", then
// the folder when nothing else is left. True when the folder no longer
// exists, false when files the user added keep it. Without a manifest only
// a folder holding nothing but ".dunmire" is removed; any other content may
// be the user's, so the call is refused.
std::expected<bool, IoError> remove_managed_files(const std::filesystem::path& skill_folder,
                                                  const std::optional<manifest::Manifest>& manifest,
                                                  FileOps& ops = real_file_ops());

// Removes `start` and its parents while they are empty, stopping at
// `skill_folder` (kept) or at the first problem.
void prune_empty_ancestors(const std::filesystem::path& skill_folder, const std::filesystem::path& start,
                           FileOps& ops = real_file_ops());

}  // namespace quorval::skillpack::swap
