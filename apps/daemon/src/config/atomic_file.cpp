#include "config/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

namespace keshd::config::atomic_file {
namespace {

std::atomic<std::uint64_t> g_sequence{0};

std::error_code last_error() {
  return {errno, std::system_category()};
}

// The permission bits of the file `path` names (links followed), when it exists.
std::optional<mode_t> existing_mode(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Creates the temporary file owner-only, so a secret written into it is never
// readable by others, then gives it the replaced file's bits before the rename.
std::expected<void, std::error_code> write_temp(const std::filesystem::path& temp, std::string_view bytes,
                                                std::optional<mode_t> mode) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  auto result = write_all(fd, bytes);
  if (result && mode && ::fchmod(fd, *mode) != 0) result = std::unexpected(last_error());
  if (result && ::fsync(fd) != 0) result = std::unexpected(last_error());
  if (::close(fd) != 0 && result) result = std::unexpected(last_error());
  return result;
}

}  // namespace

std::uint64_t take_sequence() {
  return g_sequence.fetch_add(1, std::memory_order_relaxed);
}

std::filesystem::path temp_path(const std::filesystem::path& path, pid_t pid, std::uint64_t sequence) {
  std::string name = path.has_filename() ? path.filename().string() : std::string("state");
  name += "." + std::to_string(pid) + "." + std::to_string(sequence) + ".tmp";
  return path.parent_path() / name;
}

std::expected<void, std::error_code> write(const std::filesystem::path& path, std::string_view bytes) {
  const std::optional<mode_t> mode = existing_mode(path);
  const std::filesystem::path temp = temp_path(path, ::getpid(), take_sequence());

  auto result = write_temp(temp, bytes, mode);
  if (result && ::rename(temp.c_str(), path.c_str()) != 0) result = std::unexpected(last_error());
  if (!result) ::unlink(temp.c_str());
  return result;
}

}  // namespace keshd::config::atomic_file
