#pragma once

// run/keshd.pid: the running daemon's process id in decimal, nothing else.
// `stop` and `status` find the daemon through it alone.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/layout.hpp"
#include "daemon/process_error.hpp"

namespace keshd::daemon {

struct PidRecord {
  std::int32_t pid = 0;
  std::filesystem::path path;
};

// Writes this process's id to the layout's pid file, replacing the file whole.
std::expected<void, std::error_code> write_pidfile(const Layout& layout);

// Removes the pid file; a failure (also a missing file) is ignored.
void remove_pidfile(const Layout& layout);

// None when there is no pid file; "bad pid in <path>: <reason>" when it does
// not hold a number.
std::expected<std::optional<PidRecord>, ProcessError> read_pidfile(const Layout& layout);

// A signed 32-bit decimal number with an optional sign, or why not:
// "invalid digit found in string", "cannot parse integer from empty string",
// "number too large to fit in target type", "number too small to fit in
// target type".
std::expected<std::int32_t, std::string> parse_pid(std::string_view text);

// Removes the pid file when the scope ends, unless released.
class PidFileGuard {
 public:
  explicit PidFileGuard(Layout layout) : layout_(std::move(layout)) {}
  PidFileGuard(const PidFileGuard&) = delete;
  PidFileGuard& operator=(const PidFileGuard&) = delete;
  ~PidFileGuard() { remove_pidfile(layout_); }

 private:
  Layout layout_;
};

}  // namespace keshd::daemon
