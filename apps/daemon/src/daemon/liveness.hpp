#pragma once

// Whether a recorded process id still names a live process, and whether
// that process is this user's keshd.

#include <cstdint>

namespace keshd::daemon {

// False for a pid of 0 or below, a pid that signal 0 cannot reach (gone, or
// not ours to signal) and a zombie (ended, not yet reaped).
bool is_alive(std::int32_t pid);

// True when the process belongs to this user and runs a program named
// "keshd", as /proc tells. `stop` signals nothing else, so a pid file whose
// number the system has since handed to another process never gets that
// process killed. Where the system has no /proc, the check cannot be made and
// answers true.
bool is_own_daemon(std::int32_t pid);

}  // namespace keshd::daemon
