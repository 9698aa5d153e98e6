#include "daemon/status.hpp"

#include <iostream>

#include "daemon/liveness.hpp"
#include "daemon/pidfile.hpp"

namespace keshd::daemon {

std::expected<void, ProcessError> run_status(const Layout& layout) {
  auto record = read_pidfile(layout);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    std::cout << "keshd: not running (no pidfile at " << layout.pid_file().string() << ").\n" << std::flush;
    return {};
  }
  const PidRecord& pid = **record;
  if (is_alive(pid.pid)) {
    std::cout << "keshd: running (pid " << pid.pid << ")\n" << std::flush;
    return {};
  }
  std::cout << "keshd: stale pidfile — recorded pid " << pid.pid << " is not alive.\n"
            << "       Removing " << pid.path.string() << ".\n"
            << std::flush;
  remove_pidfile(layout);
  return {};
}

}  // namespace keshd::daemon
