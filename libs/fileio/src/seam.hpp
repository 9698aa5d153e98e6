#pragma once

// The system calls of this library, each passing the failure seam of
// fault.hpp first. No retrying here: the callers decide about EINTR.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "quorval/fileio/fault.hpp"

namespace quorval::fileio::seam {

// How many calls are armed; 0 keeps every call on the fast path.
extern std::atomic<unsigned> g_armed;

// The errno `call` must fail with now, or 0; counts the call.
int take(fault::Call call);

inline bool injected(fault::Call call) {
  if (g_armed.load(std::memory_order_relaxed) == 0) [[likely]]
    return false;
  const int error = take(call);
  if (error == 0) return false;
  errno = error;
  return true;
}

// `dir` is an open folder, or AT_FDCWD for a plain path.
inline int openat(int dir, const char* path, int flags, mode_t mode) {
  if (injected(fault::Call::Open)) return -1;
  return ::openat(dir, path, flags, mode);
}

inline ssize_t read(int fd, void* buffer, size_t size) {
  if (injected(fault::Call::Read)) return -1;
  return ::read(fd, buffer, size);
}

inline ssize_t write(int fd, const void* buffer, size_t size) {
  if (injected(fault::Call::Write)) return -1;
  return ::write(fd, buffer, size);
}

inline int fchmod(int fd, mode_t mode) {
  if (injected(fault::Call::Fchmod)) return -1;
  return ::fchmod(fd, mode);
}

inline int fsync(int fd) {
  if (injected(fault::Call::Fsync)) return -1;
  return ::fsync(fd);
}

// renameat2(2): `flags` 0 replaces an existing target, RENAME_NOREPLACE does not.
inline int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  if (injected(fault::Call::Rename)) return -1;
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

// A failing close still releases the descriptor, as the real one does.
inline int close(int fd) {
  if (g_armed.load(std::memory_order_relaxed) != 0) [[unlikely]] {
    if (const int error = take(fault::Call::Close); error != 0) {
      ::close(fd);
      errno = error;
      return -1;
    }
  }
  return ::close(fd);
}

}  // namespace quorval::fileio::seam
