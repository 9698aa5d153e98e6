#pragma once

// File work relative to a folder held open (the *at calls), so that once a
// folder has been opened and checked, nothing later done inside it can be
// sent elsewhere by a link or a renamed parent. Every `name` is one path
// component; no call follows a symbolic link at the name it is given unless
// it says so. Errors carry the system's errno values (compare with
// std::errc).
//
// Replacing a whole file inside an open folder is replace_file_at
// (atomic.hpp). A folder opened with path_only (O_PATH) serves every call
// here that takes a folder, except list.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"

namespace quorval::fileio::at {

enum class Kind { Missing, Directory, Regular, Symlink, Other };

struct Entry {
  std::string name;
  Kind kind;
};

// The kind of `name` in `dir`, a link not followed; Missing when absent.
std::expected<Kind, std::error_code> kind_of(int dir, const std::string& name);

struct DirOptions {
  // Follow a link at the name; the caller then checks where it led
  // (real_path_of).
  bool follow_link = false;
  // O_PATH: enough to name entries inside, and needs no read right on the
  // folder; such a descriptor cannot be listed.
  bool path_only = false;
};

// Opens the folder `name` below `dir`. Not following links, a link at
// `name` fails with ELOOP or ENOTDIR.
std::expected<UniqueFd, std::error_code> open_dir(int dir, const std::string& name,
                                                  const DirOptions& options = {});

// Opens a folder by path, links followed (a starting point the caller
// checks).
std::expected<UniqueFd, std::error_code> open_dir_path(const std::filesystem::path& path);

// Opens `name` for reading, without following a link and without blocking
// on a FIFO; the caller checks the kind (read_regular does).
std::expected<UniqueFd, std::error_code> open_file(int dir, const std::string& name);

struct WalkOptions {
  // Make missing folders (0777 less the umask).
  bool create = false;
  // O_PATH descriptors, as DirOptions::path_only.
  bool path_only = false;
};

struct WalkError {
  std::error_code code;
  // The component that failed.
  std::size_t index = 0;
};

// Opens the folder `names` lead to below `dir`, one component at a time,
// never through a link:
//   the component is     fails with
//   missing              ENOENT (made and opened, with create)
//   a link               ELOOP  (nothing is made behind it)
//   not a folder         ENOTDIR
// No names: a second descriptor of `dir`.
std::expected<UniqueFd, WalkError> walk(int dir, std::span<const std::string> names,
                                        const WalkOptions& options = {});

// The same from "/" for an absolute path whose links were resolved already
// (a canonical path): a link that appeared since fails the walk. A relative
// path or a ".." component fails with EINVAL.
std::expected<UniqueFd, std::error_code> walk_from_root(const std::filesystem::path& path,
                                                        const WalkOptions& options = {});

// mkdirat with mode 0777 less the umask. An existing folder is no error;
// anything else at the name (a link to a folder too) fails with EEXIST.
std::expected<void, std::error_code> make_dir(int dir, const std::string& name);

// The entries of an open folder with their kinds (links not followed), in
// the folder's order; entries removed while listing are left out.
std::expected<std::vector<Entry>, std::error_code> list(int dir);

// Copies a regular file's content and permission bits (0777 of them) to a
// new file `to`; a file or link already there fails with EEXIST, and a
// failed copy leaves no file behind. A source that is a link fails with
// ELOOP, one of another kind with EINVAL.
std::expected<void, std::error_code> copy_file(int from_dir, const std::string& from, int to_dir,
                                               const std::string& to);

// Removes a file, a link or a whole folder tree; links are removed, never
// followed. A missing name is no error. Stops at the first failure.
std::expected<void, std::error_code> remove_tree(int dir, const std::string& name);

enum class RenameMode {
  Replace,    // an existing `to` is replaced, as rename(2) does
  NoReplace,  // an existing `to` fails with EEXIST (renameat2 RENAME_NOREPLACE)
};

std::expected<void, std::error_code> rename(int dir, const std::string& from, const std::string& to,
                                            RenameMode mode);

// What the link `name` of `dir` holds.
std::expected<std::filesystem::path, std::error_code> read_link(int dir, const std::string& name);

// Where an open descriptor really is, as the kernel resolves it now.
std::expected<std::string, std::error_code> real_path_of(int fd);

// A second descriptor of the same open file or folder.
std::expected<UniqueFd, std::error_code> duplicate(int fd);

// Reads an open regular file whole: EFBIG above `max_bytes`, EISDIR for a
// folder, EINVAL for anything else that is not a regular file.
std::expected<std::string, std::error_code> read_regular(int fd, std::size_t max_bytes);

}  // namespace quorval::fileio::at
