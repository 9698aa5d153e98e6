#include "daemon/identity.hpp"

#include <filesystem>
#include <system_error>

#include "daemon/liveness.hpp"

namespace keshd::daemon {
namespace {

// The pid file was written by a daemon of this home after it took the lock;
// the process must still hold the lock to count as its holder.
bool names_holder(const Layout& layout, std::int32_t pid) {
  return is_alive(pid) && holds_flock(pid, layout.lock_file());
}

}  // namespace

std::expected<DaemonState, ProcessError> probe_daemon(const Layout& layout,
                                                      std::optional<std::int32_t> recorded) {
  DaemonState state;
  // No run folder, no daemon: asking must not create the home.
  std::error_code error;
  if (!std::filesystem::is_directory(layout.lock_file().parent_path(), error)) return state;
  auto lock = try_daemon_lock(layout.lock_file());
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (*lock) {
    state.lock = std::move(*lock);
    return state;
  }
  state.running = true;
  if (recorded && names_holder(layout, *recorded)) state.pid = *recorded;
  return state;
}

bool is_lock_holder(const Layout& layout, std::int32_t pid) {
  if (!names_holder(layout, pid)) return false;
  auto lock = try_daemon_lock(layout.lock_file());
  return lock && !*lock;
}

}  // namespace keshd::daemon
