/*
 * Swaps the held descriptor, closing the old one unless passed again.
 */
#include "quorval/fileio/unique_fd.hpp"

#include "seam.hpp"

namespace quorval::fileio {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) seam::close(fd_);
  fd_ = fd;
}

}  // namespace quorval::fileio
