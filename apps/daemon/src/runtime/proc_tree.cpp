/*
 * Finds a process's parent and start time from Linux's /proc, and follows the parents upwards.
 * process_info reads the stat record and passes it to parse_stat together with the boot time and
 * tick rate, which are each read once and then reused. parse_stat touches no files, so it depends
 * only on its arguments. Failures come back as none, and ancestry simply stops there.
 */
#include "runtime/proc_tree.hpp"

#include <unistd.h>

#include <charconv>
#include <limits>
#include <string>

#include "quorval/fileio/read.hpp"

namespace keshd::runtime::proc_tree {
namespace {

constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
// A stat record is a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// none.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// ticks × 1,000,000 / hz without overflowing in between.
std::uint64_t ticks_to_micros(std::uint64_t ticks, std::uint64_t hz) {
  // Whole seconds and the rest are scaled apart, so the large product can be checked before it is
  // made. 250 ticks at 100 per second give 2 whole seconds and a part of 500,000, together
  // 2,500,000. `hz` must not be 0, which parse_stat ensures.
  const std::uint64_t whole = ticks / hz;
  const std::uint64_t part = (ticks % hz) * kMicrosPerSecond / hz;
  if (whole > (std::numeric_limits<std::uint64_t>::max() - part) / kMicrosPerSecond) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return whole * kMicrosPerSecond + part;
}

// A process may end at any moment, so a record that cannot be read is an ordinary outcome and
// becomes none.
std::optional<std::string> read_record(const std::string& path) {
  auto text = quorval::fileio::read_file(path, {.max_bytes = kMaxRecordBytes});
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "btime <seconds>" of /proc/stat.
std::uint64_t read_boot_time_us() {
  const auto record = read_record("/proc/stat");
  // 0 stands for an unknown boot time. Start times are then counted from boot and not from the
  // epoch.
  if (!record) return 0;
  std::string_view rest = *record;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.starts_with("btime ")) continue;
    const auto seconds = number<std::uint64_t>(line.substr(6));
    if (!seconds || *seconds > std::numeric_limits<std::uint64_t>::max() / kMicrosPerSecond) return 0;
    return *seconds * kMicrosPerSecond;
  }
  return 0;
}

// Kept for the life of the daemon, so repeated queries for a process use the same base and give
// the same start time.
std::uint64_t boot_time_us() {
  static const std::uint64_t value = read_boot_time_us();
  return value;
}

std::uint64_t ticks_per_second() {
  static const std::uint64_t value = [] {
    const long hz = ::sysconf(_SC_CLK_TCK);
    // sysconf reports failure as -1. The fallback keeps the rate above 0, without which parse_stat
    // would reject each record.
    return hz > 0 ? static_cast<std::uint64_t>(hz) : std::uint64_t{100};
  }();
  return value;
}

}  // namespace

std::optional<ProcessInfo> parse_stat(std::string_view record, std::uint32_t pid, std::uint64_t boot_time_us,
                                      std::uint64_t ticks_per_second) {
  if (ticks_per_second == 0) return std::nullopt;
  // "<pid> (<comm>) <state> <ppid> ..." where comm may hold anything.
  const std::size_t open = record.find(" (");
  // The last parenthesis is taken because the name may contain some itself: in "42 (a) b) S 7" the
  // name is "a) b" and the fields start at "S".
  const std::size_t close = record.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  // A pid that does not parse is none, which also compares unequal, so one test covers both a
  // broken and a foreign record.
  if (number<std::uint32_t>(record.substr(0, open)) != pid) return std::nullopt;

  // Fields after the name, from the state (field 3): the parent is field 4
  // and the start tick field 22.
  constexpr std::size_t kParentIndex = 1;
  // Index 0 is field 3, so a field's index is its number less 3: 4 gives 1 and 22 gives 19.
  constexpr std::size_t kStartIndex = 19;
  std::string_view rest = record.substr(close + 1);
  std::optional<std::uint32_t> parent;
  std::optional<std::uint64_t> start_ticks;
  for (std::size_t index = 0; index <= kStartIndex; ++index) {
    const std::size_t begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    // When no separator follows, find_first_of gives npos, and the minimum makes the field run to
    // the end of the record.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view field = rest.substr(0, end);
    if (index == kParentIndex) parent = number<std::uint32_t>(field);
    if (index == kStartIndex) start_ticks = number<std::uint64_t>(field);
    rest.remove_prefix(end);
  }
  if (!parent || !start_ticks) return std::nullopt;
  return ProcessInfo{*parent, saturating_add(boot_time_us, ticks_to_micros(*start_ticks, ticks_per_second))};
}

std::optional<ProcessInfo> process_info(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  const auto record = read_record("/proc/" + std::to_string(pid) + "/stat");
  if (!record) return std::nullopt;
  return parse_stat(*record, pid, boot_time_us(), ticks_per_second());
}

// The chain starts with `pid` itself, even if no such process exists, and goes from child to
// parent. Process 1 is left out: if 500 has parent 40 and 40 has parent 1, the result is 500, 40.
// Each step is a fresh read, so processes can end during the walk; the size limit bounds it in any
// case.
std::vector<std::uint32_t> ancestry(std::uint32_t pid) {
  std::vector<std::uint32_t> chain{pid};
  std::uint32_t current = pid;
  while (chain.size() < kMaxAncestry) {
    const auto info = process_info(current);
    if (!info) break;
    const std::uint32_t parent = info->parent_pid;
    if (parent == 0 || parent == 1 || parent == current) break;
    chain.push_back(parent);
    current = parent;
  }
  return chain;
}

}  // namespace keshd::runtime::proc_tree
