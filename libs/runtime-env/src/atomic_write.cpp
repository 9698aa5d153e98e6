#include "quorval/runtime_env/atomic_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <string>

#include "text.hpp"

namespace quorval::runtime_env::atomic_write {
namespace {

namespace fs = std::filesystem;

// One counter for the process; with the pid it keeps temporary names unique
// across every program that writes these files.
std::atomic<unsigned long long> g_sequence{0};

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

fs::path temp_path_for(const fs::path& path, unsigned long long sequence) {
  const fs::path name = path.filename();
  std::string base = text::path_text(name);
  if (base.empty() || base == "." || base == "..") base = "config";
  return path.parent_path() /
         (base + "." + std::to_string(::getpid()) + "." + std::to_string(sequence) + ".tmp");
}

std::expected<void, std::error_code> atomic_write(const fs::path& path, std::string_view bytes) {
  const fs::path temp = temp_path_for(path, g_sequence.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());

  auto written = write_all(fd, bytes);
  // The data must be on disk before the rename publishes it, or a crash could
  // leave an empty or partial file under the target's name.
  if (written && ::fsync(fd) != 0) written = std::unexpected(last_error());
  if (::close(fd) != 0 && written) written = std::unexpected(last_error());
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::error_code error = last_error();
    ::unlink(temp.c_str());
    return std::unexpected(error);
  }
  return {};
}

std::shared_ptr<std::mutex> config_write_lock(const fs::path& path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::lock_guard guard(table_mutex);
  auto& lock = table[text::path_text(path)];
  if (!lock) lock = std::make_shared<std::mutex>();
  return lock;
}

}  // namespace quorval::runtime_env::atomic_write
