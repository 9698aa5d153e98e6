#pragma once

// Making a fully prepared ("staged") pack folder live over the installed
// one, with a backup of the installed folder and a rollback on failure.

#include <expected>
#include <filesystem>
#include <string_view>

#include "quorval/skillpack/file_ops.hpp"
#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack::commit {

inline constexpr std::string_view kMissingOriginText =
    "staged pack is missing origin.json; refusing to make it live";
inline constexpr std::string_view kCommitOntoItselfText =
    "staged pack is the live skill folder; refusing to commit it onto itself";

// <folder>/.dunmire/origin.json
std::filesystem::path origin_file(const std::filesystem::path& skill_folder);

// Swaps the staged pack's managed files and install record into `live`.
// On failure `live` is restored from the backup (or removed when it did not
// exist) and the error returned; when the restore fails too, the error reads
// "commit failed (...); restore failed (...)". `staged` is left in place.
std::expected<void, IoError> commit_staged_pack(const std::filesystem::path& live,
                                                const std::filesystem::path& staged,
                                                FileOps& ops = real_file_ops());

// Copies folders and regular files (content and permission bits) of
// `source` into `destination`; symbolic links and special files are skipped.
std::expected<void, IoError> copy_tree(const std::filesystem::path& source,
                                       const std::filesystem::path& destination,
                                       FileOps& ops = real_file_ops());

}  // namespace quorval::skillpack::commit
