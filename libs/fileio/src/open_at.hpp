#pragma once

// openat(2) through the failure seam, with O_CLOEXEC added and retried on
// EINTR: the one open of this library.

#include <expected>
#include <system_error>

#include "quorval/fileio/io.hpp"
#include "seam.hpp"

namespace quorval::fileio {

// `dir` is an open folder, or AT_FDCWD for a plain path.
inline std::expected<UniqueFd, std::error_code> open_at(int dir, const char* name, int flags,
                                                        mode_t mode = 0) {
  const int fd = retry_eintr([&] { return seam::openat(dir, name, flags | O_CLOEXEC, mode); });
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return UniqueFd(fd);
}

}  // namespace quorval::fileio
