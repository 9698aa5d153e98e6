#pragma once

// The process-tree reader: a live process's parent and start time, and the
// chain of its ancestors. The runtime context service walks a socket peer's
// ancestry up to an agent host the pool started, and compares start times so
// that a reused pid is never taken for that host.
//
// On Linux both come from /proc/<pid>/stat. Its second field, the command
// name in parentheses, may itself hold blanks and ")", so the fields are read
// after the last ")". The start time is microseconds since the Unix epoch:
// the boot time (read once per process, so a later clock step does not move
// the start time of a process recorded earlier) plus the kernel's start tick
// converted to microseconds, saturating at the largest value.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace keshd::runtime::proc_tree {

struct ProcessInfo {
  std::uint32_t parent_pid = 0;
  std::uint64_t start_time = 0;  // microseconds since the Unix epoch

  bool operator==(const ProcessInfo&) const = default;
};

// The process and at most 63 ancestors.
inline constexpr std::size_t kMaxAncestry = 64;

// None when the process is gone, not visible, or its record cannot be read.
std::optional<ProcessInfo> process_info(std::uint32_t pid);

// The pid itself, then its parent, grandparent and so on, ending before a
// parent of 0 or 1 (or a process that names itself as parent), at a process
// whose information is unavailable, or once kMaxAncestry pids are listed.
std::vector<std::uint32_t> ancestry(std::uint32_t pid);

// One /proc/<pid>/stat record read for `pid`, with the boot time and the
// clock ticks per second it is measured against. None when the record is
// not one of that pid or a needed field is missing or not a number.
std::optional<ProcessInfo> parse_stat(std::string_view record, std::uint32_t pid, std::uint64_t boot_time_us,
                                      std::uint64_t ticks_per_second);

}  // namespace keshd::runtime::proc_tree
