#pragma once

// The advisory lock held from read to rename by every read-modify-write of a
// file that several processes edit (daemon.toml, team.toml with the team's
// secret map, providers.json), in every program alike.

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorval/fileio/lock.hpp"

namespace quorval::fileio::edit_lock {

// Waits for the exclusive lock on "<file name>.lock" beside `path` (created
// 0600 when missing; the folder must exist), then removes the temporary files
// that writers of `path` left when they died: "<file name>.<pid>.<seq>.tmp"
// and "<file name>.tmp-<letters>" last changed before the lock was taken.
// Every writer of the file writes its temporary file under this lock, so
// such a file belongs to no live writer. Failures of the sweep are ignored.
// `companions` are files edited under the same lock (the team's secret map
// under team.toml's): their stale temporary files are removed too.
std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                 const std::vector<std::filesystem::path>& companions = {});

// "<file name>.lock" beside `path`.
std::filesystem::path lock_path(const std::filesystem::path& path);

// Whether `name` is the name of a temporary file of a write to `target_name`.
bool is_temp_name(std::string_view name, std::string_view target_name);

}  // namespace quorval::fileio::edit_lock
