#pragma once

// Replacing a file so that readers see either the old or the new content.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

namespace quorval::runtime_env::atomic_write {

// Writes `bytes` to a new owner-only (0600) file beside `path`, named
// "<name>.<pid>.<seq>.tmp", flushes it to stable storage and renames it over
// `path` (quorval::fileio::replace_file). On failure the temporary file is
// removed and the target is unchanged.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path, std::string_view bytes);

// The temporary name the next write to `path` would use, for a given sequence number.
std::filesystem::path temp_path_for(const std::filesystem::path& path, unsigned long long sequence);

// The process-wide write lock of a path, as the caller spelled it. Callers
// hold it across a read-modify-write of the file.
std::shared_ptr<std::mutex> config_write_lock(const std::filesystem::path& path);

}  // namespace quorval::runtime_env::atomic_write
