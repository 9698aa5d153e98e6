#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorval/skillpack/io_error.hpp"

namespace quorval::skillpack {

// The file-system steps that change a skill folder. Commit, swap, copy,
// uninstall and the install record go through this interface, so a test can
// make any single step fail and check what is left on disk. Reading the
// state of entries (lstat, canonical paths) goes straight to the system.
class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `dir` and its missing parents with mode 0777 less the umask.
  virtual std::expected<void, IoError> create_directories(const std::filesystem::path& dir) = 0;
  // The names in `dir`, without "." and "..", in the order the system gives.
  virtual std::expected<std::vector<std::string>, IoError> list_directory(
      const std::filesystem::path& dir) = 0;
  // Copies content and permission bits of the regular file `from`, replacing
  // a regular file at `to` in place. Never writes through a symbolic link.
  virtual std::expected<void, IoError> copy_file(const std::filesystem::path& from,
                                                 const std::filesystem::path& to) = 0;
  virtual std::expected<void, IoError> create_symlink(const std::filesystem::path& target,
                                                      const std::filesystem::path& link) = 0;
  // Creates or truncates `file` and writes `content` to it.
  virtual std::expected<void, IoError> write_file(const std::filesystem::path& file,
                                                  std::string_view content) = 0;
  // Removes a file or a symbolic link (never its target).
  virtual std::expected<void, IoError> remove_file(const std::filesystem::path& file) = 0;
  // Removes an empty folder.
  virtual std::expected<void, IoError> remove_directory(const std::filesystem::path& dir) = 0;
  // Removes a folder with everything in it, following no symbolic link.
  virtual std::expected<void, IoError> remove_all(const std::filesystem::path& path) = 0;
  // A fresh, uniquely named, private folder in the system's temporary folder.
  virtual std::expected<std::filesystem::path, IoError> create_temp_directory() = 0;
};

// The real file system.
FileOps& real_file_ops();

}  // namespace quorval::skillpack
