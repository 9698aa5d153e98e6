#pragma once

// Thin RAII helpers over the POSIX calls the skill-pack code needs.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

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

std::expected<void, IoError> write_all(int fd, std::string_view content);

std::expected<std::string, IoError> read_file(const std::filesystem::path& path);

}  // namespace quorval::skillpack
