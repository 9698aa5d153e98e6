#include "daemon/lock.hpp"
#include "core/private_dir.hpp"
#include "core/text.hpp"

#include <sys/file.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace keshd::daemon {
// Unlocked before the close, so that a process that shares the open file
// (one forked and not yet exec'd) cannot keep the daemon's lock.
DaemonLockGuard::~DaemonLockGuard() {
  if (lock_.fd() >= 0) ::flock(lock_.fd(), LOCK_UN);
}

std::chrono::seconds lock_wait_from(std::optional<std::string_view> value) {
  if (!value) return kDefaultLockWait;
  std::string_view text = text::trim_ascii(*value);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Digits only: a sign, a second "+", stray bytes or a number beyond 64 bits all fall back.
  unsigned long long seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return kDefaultLockWait;
  if (seconds > static_cast<unsigned long long>(kMaxLockWait.count())) return kMaxLockWait;
  return std::chrono::seconds(seconds);
}

std::expected<DaemonLockGuard, ProcessError> acquire_daemon_lock(const Layout& layout) {
  const char* value = std::getenv("KESHD_LOCK_WAIT_SECS");
  const auto wait = lock_wait_from(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
  return acquire_daemon_lock_at(layout.lock_file(), wait);
}

std::expected<std::optional<DaemonLockGuard>, ProcessError> try_daemon_lock(
    const std::filesystem::path& path) {
  // Close-on-exec (as every descriptor of fileio), so that no child process
  // keeps the lock after we end.
  auto lock = quorval::fileio::FileLock::acquire(path, {.wait = false, .mode = 0666});
  if (lock) return DaemonLockGuard(std::move(*lock));
  if (lock.error() == std::errc::operation_would_block) return std::optional<DaemonLockGuard>();
  return std::unexpected(ProcessError::os(lock.error()));
}

std::expected<DaemonLockGuard, ProcessError> acquire_daemon_lock_at(const std::filesystem::path& path,
                                                                    std::chrono::milliseconds wait) {
  if (path.has_parent_path()) {
    if (const std::error_code error = private_dir::create(path.parent_path()))
      return std::unexpected(ProcessError::os(error));
  }

  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto lock = try_daemon_lock(path);
    if (!lock) return std::unexpected(std::move(lock.error()));
    if (*lock) return std::move(**lock);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(ProcessError{"keshd is already running (lock held at " + path.string() +
                                              "). Use `keshd status` or `keshd stop`.",
                                          {}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace keshd::daemon
