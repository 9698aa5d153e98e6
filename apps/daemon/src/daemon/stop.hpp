#pragma once

#include <expected>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

// `keshd stop`: SIGTERM to the daemon that holds this home's lock (the pid
// file names it), SIGKILL after 3 s (to its whole process group when it leads
// one), then the run-time files are cleared. With the lock free the run-time
// files are stale and cleared; with the lock held by a daemon the pid file
// does not name, nothing is signalled or removed. Progress lines go to
// standard output.
std::expected<void, ProcessError> run_stop(const Layout& layout);

// Removes keshd.pid, keshd.sock, runtime-context.sock and keshd.http.port,
// ignoring every failure. The lock file and the HTTP token stay.
void finalize_stop(const Layout& layout);

}  // namespace keshd::daemon
