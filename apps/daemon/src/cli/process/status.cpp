/*
 * Reads the pid file, probes the recorded pid and prints one verdict, clearing the file when that
 * process is gone.
 */
#include "cli/process/status.hpp"

#include <iostream>

#include "cli/process/liveness.hpp"
#include "cli/process/paths.hpp"
#include "cli/process/pidfile.hpp"

namespace keshd::cli::process {

std::expected<void, ProcessError> run_status() {
  auto record = read_pidfile();
  if (!record) return std::unexpected(std::move(record.error()));
  // Two layers: the outer result is a failed read, the empty inner one an absent pid file, which
  // counts as a successful run.
  if (!*record) {
    std::cout << "keshd: not running (no pidfile at " << pid_path().string() << ").\n" << std::flush;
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
  remove_pidfile();
  return {};
}

}  // namespace keshd::cli::process
