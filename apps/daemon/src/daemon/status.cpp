/*
 * Prints one of four states: running with its pid, running without a matching pid file, not
 * running, or stale. The pid file only supplies a candidate; probe_daemon decides whether a daemon
 * runs. Failing to read the file or to probe returns an error and prints nothing.
 */
#include "daemon/status.hpp"

#include <iostream>
#include <optional>

#include "daemon/identity.hpp"
#include "daemon/pidfile.hpp"

namespace keshd::daemon {

std::expected<void, ProcessError> run_status(const Layout& layout) {
  auto record = read_pidfile(layout);
  if (!record) return std::unexpected(std::move(record.error()));
  // No pid file is not an error: the probe then runs without a candidate.
  const std::optional<std::int32_t> recorded =
      *record ? std::optional<std::int32_t>((*record)->pid) : std::nullopt;
  auto daemon = probe_daemon(layout, recorded);
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  if (daemon->running && daemon->pid) {
    std::cout << "keshd: running (pid " << *daemon->pid << ")\n" << std::flush;
    return {};
  }
  if (daemon->running) {
    // Starting, or its pid file lost: the file (if any) is left to the daemon.
    std::cout << "keshd: running (lock held at " << layout.lock_file().string() << "), but "
              << layout.pid_file().string() << " does not name it.\n"
              << std::flush;
    return {};
  }
  if (!recorded) {
    std::cout << "keshd: not running (no pidfile at " << layout.pid_file().string() << ").\n" << std::flush;
    return {};
  }
  std::cout << "keshd: stale pidfile — recorded pid " << *recorded << " is not alive.\n"
            << "       Removing " << (*record)->path.string() << ".\n"
            << std::flush;
  // Reached only with a recorded pid and no running daemon, so a live daemon's file stays.
  remove_pidfile(layout);
  return {};
}

}  // namespace keshd::daemon
