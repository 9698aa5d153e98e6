#pragma once

// An advisory lock (flock) held while its owner lives, for a read-modify-write
// of a file that several processes edit: take the lock, read, change, replace
// atomically, then let the lock go.
//
// Lock a separate lock file ("daemon.toml.lock"), not a file that is replaced
// by rename: the rename puts a new file under the name, and the next process
// would lock that one while the first still holds the old. flock locks belong
// to an open file, so two threads that each acquire the same path exclude
// each other like two processes do.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "quorval/fileio/unique_fd.hpp"

namespace quorval::fileio {

struct LockOptions {
  bool exclusive = true;  // false: a shared lock, for readers
  bool wait = true;       // false: a lock held elsewhere fails at once with EWOULDBLOCK
  mode_t mode = 0600;     // the permission bits (less the umask) of a lock file this call creates
};

class FileLock {
 public:
  // Opens `path` (created when missing, never through a final symbolic link)
  // and locks it.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                          const LockOptions& options = {});

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // The locked file's descriptor.
  int fd() const { return fd_.get(); }

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  // Closing the descriptor releases the lock.
  UniqueFd fd_;
};

}  // namespace quorval::fileio
