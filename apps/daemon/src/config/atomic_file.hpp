#pragma once

// Replacing a daemon state or configuration file as a whole, so that a reader
// sees either the old content or the new one and never a partly written file.

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace keshd::config::atomic_file {

// Writes `bytes` to a temporary file beside `path`, flushes it to stable
// storage and renames it over `path`. With `OwnerOnly` the written file is
// 0600 from its first byte whatever mode a replaced file had, as every file
// that may hold a credential (daemon.toml, the sealed secrets) must be; with
// `KeepExisting` a replaced file keeps its permission bits (read through a
// symbolic link) and a new one is 0600. A symbolic link at `path` is
// replaced by a regular file.
// The parent directory must exist. On failure the target is unchanged, the
// temporary file is removed and the error of the failing step is returned.
enum class Mode { OwnerOnly, KeepExisting };

std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes,
                                           Mode mode = Mode::OwnerOnly);

// "<file name>.<pid>.<sequence>.tmp" beside `path`; "state" stands in for a
// path without a file name.
std::filesystem::path temp_path(const std::filesystem::path& path, pid_t pid, std::uint64_t sequence);

// Takes the next value of the process-wide sequence that makes temporary
// names unique. Every write takes one, whether or not it then succeeds.
std::uint64_t take_sequence();

}  // namespace keshd::config::atomic_file
