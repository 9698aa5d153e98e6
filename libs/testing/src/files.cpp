#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorval::testing {
namespace {

FixtureError errno_error(std::string_view step, const std::filesystem::path& path) {
  return FixtureError{std::string(step) + " " + path.string() + ": " + std::strerror(errno)};
}

}  // namespace

std::expected<void, FixtureError> write_file(const std::filesystem::path& path, std::string_view text,
                                             mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_error("open", path));
  // The umask may have narrowed the mode, and an existing file keeps its old one.
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t put = ::write(fd, text.data() + done, text.size() - done);
    if (put < 0 && errno == EINTR) continue;
    ok = put > 0;
    if (ok) done += static_cast<std::size_t>(put);
  }
  if (!ok) {
    auto error = errno_error("write", path);
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(errno_error("close", path));
  return {};
}

}  // namespace quorval::testing
