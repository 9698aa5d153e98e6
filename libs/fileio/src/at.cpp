/*
 * Filesystem steps taken relative to an open folder descriptor, so a name is resolved inside the
 * folder the caller holds even if that folder is renamed meanwhile. Failures come back as
 * std::error_code built from errno right after the call that failed. kind_of classifies a name
 * without following a link, and make_dir relies on it to judge a name that already exists;
 * real_path_of goes through read_link. Nothing is remembered between calls, and new descriptors
 * are handed over in a UniqueFd.
 */
#include "quorval/fileio/at.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "open_at.hpp"
#include "quorval/fileio/io.hpp"
#include "seam.hpp"

namespace quorval::fileio::at {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

Kind kind_of_mode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISREG(mode)) return Kind::Regular;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

}  // namespace

std::expected<Kind, std::error_code> kind_of(int dir, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // A missing name is an answer, not an error, so callers must test for Kind::Missing. Other
    // failures, such as ENOTDIR, stay errors.
    if (errno == ENOENT) return Kind::Missing;
    return std::unexpected(last_error());
  }
  return kind_of_mode(status.st_mode);
}

std::expected<UniqueFd, std::error_code> open_dir(int dir, const std::string& name,
                                                  const DirOptions& options) {
  // An O_PATH descriptor needs no read permission on the folder and can serve as the base of
  // further *at calls, but it cannot be listed.
  int flags = (options.path_only ? O_PATH : O_RDONLY) | O_DIRECTORY;
  if (!options.follow_link) flags |= O_NOFOLLOW;
  return open_at(dir, name.c_str(), flags);
}

std::expected<UniqueFd, std::error_code> open_dir_path(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

std::expected<UniqueFd, std::error_code> open_file(int dir, const std::string& name) {
  // O_NONBLOCK lets a FIFO without a writer open at once instead of hanging. The type is not
  // checked here: the caller has to fstat the descriptor, as copy_file does.
  return open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
}

std::expected<void, std::error_code> make_dir(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0777) == 0) return {};
  if (errno != EEXIST) return std::unexpected(last_error());
  // EEXIST says only that something has the name. A folder counts as success, so the call can be
  // repeated; a file or a link, even one to a folder, is refused.
  auto kind = kind_of(dir, name);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != Kind::Directory) return std::unexpected(std::make_error_code(std::errc::file_exists));
  return {};
}

std::expected<void, std::error_code> rename(int dir, const std::string& from, const std::string& to,
                                            RenameMode mode) {
  const unsigned flags = mode == RenameMode::NoReplace ? RENAME_NOREPLACE : 0;
  if (retry_eintr([&] { return seam::renameat(dir, from.c_str(), dir, to.c_str(), flags); }) == 0) return {};
  // Some file systems answer ENOTEMPTY for a folder already at `to`.
  if (mode == RenameMode::NoReplace && errno == ENOTEMPTY) {
    return std::unexpected(std::make_error_code(std::errc::file_exists));
  }
  return std::unexpected(last_error());
}

std::expected<std::filesystem::path, std::error_code> read_link(int dir, const std::string& name) {
  std::array<char, 4096> buffer;
  const ssize_t length = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(last_error());
  // readlinkat cuts a long target without an error, so a result that fills all 4096 bytes may be
  // incomplete. The longest target returned is 4095 bytes.
  if (static_cast<std::size_t>(length) == buffer.size()) {
    return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  }
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

std::expected<std::string, std::error_code> real_path_of(int fd) {
  // The descriptor's own entry in /proc names exactly what it holds.
  auto real = read_link(AT_FDCWD, "/proc/self/fd/" + std::to_string(fd));
  if (!real) return std::unexpected(real.error());
  return real->native();
}

std::expected<UniqueFd, std::error_code> duplicate(int fd) {
  // The copy shares its file offset with `fd` but is closed on its own.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(last_error());
  return UniqueFd(copy);
}

std::expected<std::string, std::error_code> read_regular(int fd, std::size_t max_bytes) {
  // The descriptor is checked, not a name, so what was checked is also what is read, from its
  // current offset on.
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(last_error());
  if (S_ISDIR(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return read_all(fd, max_bytes);
}

}  // namespace quorval::fileio::at
