#pragma once

// Whether this home's daemon runs, decided by the lock of its own home:
// held, a daemon runs; free, whatever the run folder holds is stale. The name
// of the daemon's program decides nothing (an update renames it to
// keshd.old), and a pid file alone decides nothing (another home's daemon, or
// any process, may have the recorded number).
//
// The pid to signal is the pid file's number, trusted only while the lock is
// held and only when that process holds it (its descriptor's fdinfo lists the
// lock). The holder is not looked up from the lock alone: flock locks belong to an open file,
// not a process; F_OFD_GETLK sees only fcntl locks, and /proc/locks names the
// process that placed the lock, which may have handed it on and ended, or be
// out of sight in another pid namespace.

#include <cstdint>
#include <expected>
#include <optional>

#include "core/layout.hpp"
#include "daemon/lock.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

struct DaemonState {
  // The lock is held elsewhere.
  bool running = false;
  // The holder, when running and the pid file names it.
  std::optional<std::int32_t> pid;
  // When not running: the lock, taken here, so that no daemon starts while
  // the caller clears what an ended one left behind.
  std::optional<DaemonLockGuard> lock;
};

// `recorded` is the pid file's number, if there is one.
std::expected<DaemonState, ProcessError> probe_daemon(const Layout& layout,
                                                      std::optional<std::int32_t> recorded);

// True while `pid` is alive and holds this home's lock: checked again before a SIGKILL, since the daemon may
// have ended and its number been reused in the meantime.
bool is_lock_holder(const Layout& layout, std::int32_t pid);

}  // namespace keshd::daemon
