#include "quorval/fileio/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include "quorval/fileio/io.hpp"

namespace quorval::fileio {

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                           const LockOptions& options) {
  // Read-only is enough for flock; O_NONBLOCK keeps a FIFO planted at the
  // path from blocking the open.
  auto fd = open_fd(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, options.mode);
  if (!fd) return std::unexpected(fd.error());
  int operation = options.exclusive ? LOCK_EX : LOCK_SH;
  if (!options.wait) operation |= LOCK_NB;
  if (retry_eintr([&] { return ::flock(fd->get(), operation); }) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return FileLock(std::move(*fd));
}

}  // namespace quorval::fileio
