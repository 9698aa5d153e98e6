#pragma once

// Whether a recorded process id still names a live process, and whether
// that process has a given file open.

#include <cstdint>
#include <filesystem>

namespace keshd::daemon {

// False for a pid of 0 or below, a pid that signal 0 cannot reach (gone, or
// not ours to signal) and a zombie (ended, not yet reaped).
bool is_alive(std::int32_t pid);

// True when the process has `file` open (the same file, not only the same
// name), as /proc/<pid>/fd tells; false for a process whose descriptors are
// not ours to see. Where the system has no /proc, the check cannot be made
// and answers true.
bool has_open(std::int32_t pid, const std::filesystem::path& file);

}  // namespace keshd::daemon
