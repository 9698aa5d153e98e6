#pragma once

// Whether a recorded process id still names a live process, and whether
// that process holds a lock on a given file.

#include <cstdint>
#include <filesystem>

namespace keshd::daemon {

// False for a pid of 0 or below, a pid that signal 0 cannot reach (gone, or
// not ours to signal) and a zombie (ended, not yet reaped).
bool is_alive(std::int32_t pid);

// True when the process holds a flock lock on `file` (the same file, not
// only the same name) through one of its descriptors, as /proc/<pid>/fdinfo
// tells; false for a process whose descriptors are not ours to see. Where the
// system has no /proc, the check cannot be made and answers true.
bool holds_flock(std::int32_t pid, const std::filesystem::path& file);

}  // namespace keshd::daemon
