#pragma once

// Directory walking and metadata over the POSIX calls the skill-pack code
// needs. Reads, writes and descriptors go through quorval::fileio.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/fileio/read.hpp"
#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {

enum class EntryType { Directory, Regular, Symlink, Other };

EntryType entry_type(mode_t mode);

struct DirEntry {
  std::string name;
  EntryType type;
};

// Calls `visit` for every entry of `dir` (not "." and ".."), in the order the
// system lists them, with the entry's own type (links not followed). The
// first failure to list, to learn a type, or of `visit` ends the walk.
std::expected<void, IoError> for_each_entry(
    const std::filesystem::path& dir,
    const std::function<std::expected<void, IoError>(const DirEntry&)>& visit);

// lstat; the error when it fails.
std::expected<struct stat, IoError> lstat_path(const std::filesystem::path& path);
// stat (following links); the error when it fails.
std::expected<struct stat, IoError> stat_path(const std::filesystem::path& path);

// A failed read as this library reports it: the system's code and text, or
// the reader's own text ("not a regular file") under its code.
IoError io_error_of(const fileio::ReadError& error);

}  // namespace quorval::skillpack
