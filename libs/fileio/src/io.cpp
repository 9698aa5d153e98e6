/*
 * Wraps descriptor calls so that they finish the job or return the system's error. Reads, writes,
 * fsync and close go through seam, and read_all is a loop over read_some. No state is kept apart
 * from the descriptor's own offset.
 */
#include "quorval/fileio/io.hpp"

#include <array>

#include "open_at.hpp"
#include "seam.hpp"

namespace quorval::fileio {
namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

std::expected<UniqueFd, std::error_code> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path.c_str(), flags, mode);
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> buffer) {
  const ssize_t got = retry_eintr([&] { return seam::read(fd, buffer.data(), buffer.size()); });
  if (got < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(got);
}

std::expected<std::string, std::error_code> read_all(int fd, std::size_t max_bytes) {
  std::string content;
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto got = read_some(fd, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return content;
    // `content` never grows past max_bytes, so the subtraction cannot wrap. With a cap of 10 and 8
    // bytes held, 2 more fit and 3 fail.
    if (*got > max_bytes - content.size())
      return std::unexpected(std::error_code(EFBIG, std::system_category()));
    content.append(buffer.data(), *got);
  }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = retry_eintr([&] { return seam::write(fd, bytes.data(), bytes.size()); });
    if (put < 0) return std::unexpected(last_error());
    // After a short write of 4 out of 10 bytes, the next turn offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

std::expected<void, std::error_code> sync_fd(int fd) {
  if (retry_eintr([&] { return seam::fsync(fd); }) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> close_fd(UniqueFd fd) {
  if (!fd) return {};
  // Released before the close, so the destructor cannot close a number that another thread may
  // have been given since.
  if (seam::close(fd.release()) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

}  // namespace quorval::fileio
