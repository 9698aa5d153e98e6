#include "daemon/stop.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "daemon/identity.hpp"
#include "daemon/liveness.hpp"
#include "daemon/pidfile.hpp"

namespace keshd::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPoll = milliseconds(50);
constexpr auto kGraceAfterTerm = std::chrono::seconds(3);
constexpr auto kGraceAfterKill = std::chrono::seconds(1);

// Polls until the process is gone or the time is up; true when it is gone.
bool wait_until_gone(std::int32_t pid, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (is_alive(pid)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// The run-time files go only while the lock is free: a daemon that started
// since (and holds the lock) uses them.
void finalize_if_free(const Layout& layout) {
  auto daemon = probe_daemon(layout, std::nullopt);
  if (daemon && !daemon->running) finalize_stop(layout);
}

void clear_stale(const Layout& layout, std::int32_t pid) {
  std::cout << "keshd: recorded pid " << pid << " is not alive; clearing stale state.\n" << std::flush;
  remove_pidfile(layout);
  finalize_stop(layout);
}

std::expected<void, ProcessError> force_stop(const Layout& layout, std::int32_t pid) {
  std::cout << "keshd: still running after 3s; force-stopping daemon…\n" << std::flush;
  // Checked again: in the seconds since SIGTERM the daemon may have gone and
  // its number been reused.
  if (is_lock_holder(layout, pid)) {
    if (::getpgid(pid) == pid) {
      std::cout << "keshd: SIGKILL process group " << pid << "…\n" << std::flush;
      ::kill(-pid, SIGKILL);
    }
    ::kill(pid, SIGKILL);
  }
  wait_until_gone(pid, kGraceAfterKill);
  finalize_if_free(layout);
  if (is_alive(pid)) {
    return std::unexpected(ProcessError{
        "keshd pid " + std::to_string(pid) + " still alive after force stop; check process manually", {}});
  }
  std::cout << "keshd: force-stopped.\n" << std::flush;
  return {};
}

}  // namespace

void finalize_stop(const Layout& layout) {
  for (const std::filesystem::path& path : {layout.pid_file(), layout.control_endpoint(),
                                            layout.runtime_context_socket(), layout.http_port_file()}) {
    ::unlink(path.c_str());
  }
}

std::expected<void, ProcessError> run_stop(const Layout& layout) {
  auto record = read_pidfile(layout);
  if (!record) return std::unexpected(std::move(record.error()));
  const std::optional<std::int32_t> recorded =
      *record ? std::optional<std::int32_t>((*record)->pid) : std::nullopt;
  // Free, the lock stays with us while the stale files go.
  auto daemon = probe_daemon(layout, recorded);
  if (!daemon) return std::unexpected(std::move(daemon.error()));
  if (!daemon->running) {
    if (!recorded) {
      std::cout << "keshd: not running (no pidfile).\n" << std::flush;
      finalize_stop(layout);
    } else {
      clear_stale(layout, *recorded);
    }
    return {};
  }
  // A daemon holds the lock, but the pid file does not name it (it is still
  // starting, or the file was lost): its files stay, and nothing is signalled.
  if (!daemon->pid) {
    return std::unexpected(ProcessError{"keshd is running (lock held at " + layout.lock_file().string() +
                                            ") but " + layout.pid_file().string() +
                                            " does not name it; nothing was stopped.",
                                        {}});
  }
  const std::int32_t pid = *daemon->pid;

  std::cout << "keshd: sending SIGTERM to pid " << pid << "…\n" << std::flush;
  if (::kill(pid, SIGTERM) != 0) {
    const int error = errno;
    return std::unexpected(ProcessError{"kill(" + std::to_string(pid) + ", SIGTERM) failed: " +
                                            os_error_text({error, std::system_category()}),
                                        {}});
  }
  if (wait_until_gone(pid, kGraceAfterTerm)) {
    finalize_if_free(layout);
    std::cout << "keshd: stopped.\n" << std::flush;
    return {};
  }
  return force_stop(layout, pid);
}

}  // namespace keshd::daemon
