#pragma once

// File-system steps on open folders (the *at() calls), so that once a folder
// has been opened and checked, nothing later done inside it can be sent
// elsewhere by a link or a renamed parent. Every name is one path component;
// no call follows a symbolic link at the name it is given.

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"

namespace keshd::workspace::managed_skill_writer::dir_ops {

using quorval::fileio::UniqueFd;

enum class Kind { Missing, Directory, Regular, Symlink, Other };

struct Entry {
  std::string name;
  Kind kind;
};

// The kind of `name` in `dir`, links not followed; Missing when absent.
std::expected<Kind, std::error_code> kind_at(int dir, const std::string& name);

// Opens a folder below `dir`; ELOOP or ENOTDIR when `name` is a link.
std::expected<UniqueFd, std::error_code> open_dir_at(int dir, const std::string& name);
// Opens a folder by path, following links (for the user's home).
std::expected<UniqueFd, std::error_code> open_dir_path(const std::string& path);
// Opens `name` for reading without following a link and without blocking
// on a FIFO; the caller checks the kind with fstat.
std::expected<UniqueFd, std::error_code> open_file_at(int dir, const std::string& name);

// mkdirat with mode 0777 less the umask; an existing folder is no error.
std::expected<void, std::error_code> make_dir_at(int dir, const std::string& name);

// Replaces or creates `name` through a temporary file and a rename, never by
// truncating in place; an existing file's permission bits are kept.
std::expected<void, std::error_code> write_file_at(int dir, const std::string& name, std::string_view bytes);

// Copies a regular file's content and permission bits to a new file.
std::expected<void, std::error_code> copy_file_at(int from_dir, const std::string& from, int to_dir,
                                                  const std::string& to);

// Removes a file, a link or a whole folder tree; links are removed, never
// followed. A missing name is no error.
std::expected<void, std::error_code> remove_tree_at(int dir, const std::string& name);

// The entries of an open folder with their kinds (links not followed).
std::expected<std::vector<Entry>, std::error_code> list_dir(int dir);

// renameat; with `no_replace` an existing target fails with EEXIST.
std::expected<void, std::error_code> rename_at(int dir, const std::string& from, const std::string& to,
                                               bool no_replace);

// Where an open descriptor really is (resolved by the kernel).
std::expected<std::string, std::error_code> real_path_of(int fd);

// A second descriptor for the same open folder.
std::expected<UniqueFd, std::error_code> duplicate(int fd);

// Reads an open regular file whole; EFBIG above `max_bytes`, EISDIR or
// EINVAL when it is not a regular file.
std::expected<std::string, std::error_code> read_regular(int fd, std::size_t max_bytes);

}  // namespace keshd::workspace::managed_skill_writer::dir_ops
