#pragma once

// The single-instance lock: an exclusive advisory lock on the whole of
// run/keshd.lock, held for as long as the daemon runs. The system drops it
// when the process ends, so a crashed daemon never leaves it held.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"
#include "quorval/fileio/lock.hpp"

namespace keshd::daemon {

class DaemonLockGuard {
 public:
  DaemonLockGuard(DaemonLockGuard&&) noexcept = default;
  DaemonLockGuard& operator=(DaemonLockGuard&&) noexcept = default;
  DaemonLockGuard(const DaemonLockGuard&) = delete;
  DaemonLockGuard& operator=(const DaemonLockGuard&) = delete;
  // Unlocks (ignoring a failure) and closes the file.
  ~DaemonLockGuard();

 private:
  friend std::expected<std::optional<DaemonLockGuard>, ProcessError> try_daemon_lock(
      const std::filesystem::path& path);
  explicit DaemonLockGuard(quorval::fileio::FileLock lock) : lock_(std::move(lock)) {}
  quorval::fileio::FileLock lock_;
};

inline constexpr std::chrono::seconds kDefaultLockWait{10};
inline constexpr std::chrono::seconds kMaxLockWait{600};

// The wait that a value of KESHD_LOCK_WAIT_SECS asks for: an unsigned number
// of seconds (blanks around it and a leading "+" allowed) up to 600; 10 s when
// unset, blank or anything else.
std::chrono::seconds lock_wait_from(std::optional<std::string_view> value);

// Takes the lock on the layout's run/keshd.lock, waiting as
// KESHD_LOCK_WAIT_SECS says.
std::expected<DaemonLockGuard, ProcessError> acquire_daemon_lock(const Layout& layout);

// One try at the lock on `path` (its folder must exist): the guard when it
// was free, none when a daemon holds it. Whether a daemon runs is decided here, never by the name of
// its program (an update renames that).
std::expected<std::optional<DaemonLockGuard>, ProcessError> try_daemon_lock(
    const std::filesystem::path& path);

// Takes the lock on `path`, trying every 100 ms until `wait` has passed; a
// wait of zero tries once. Held elsewhere past the wait: "keshd is already
// running (lock held at <path>). Use `keshd status` or `keshd stop`."
std::expected<DaemonLockGuard, ProcessError> acquire_daemon_lock_at(const std::filesystem::path& path,
                                                                    std::chrono::milliseconds wait);

}  // namespace keshd::daemon
