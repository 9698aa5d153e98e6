/*
 * Runs a program with --version, collects what it prints and enforces a deadline.
 * run_version_probe spawns the child with a pipe, then loops: it checks for exit, checks the
 * deadline, and waits for output or for the next poll. The pipe is non-blocking, so reading cannot
 * hold up either check. Once the child has been spawned, both the normal path and the time-out
 * path reap it.
 */
#include "update/version_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "platform/spawn.hpp"
#include "quorval/fileio/io.hpp"

extern char** environ;

namespace keshd::update {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorval::fileio::retry_eintr;
using quorval::fileio::UniqueFd;

std::error_code last_error() {
  return {errno, std::system_category()};
}

// `program --version` with its streams where the probe puts them.
int spawn_version(const fs::path& program, const platform::FileActions& actions,
                  const platform::SpawnAttributes& attributes, pid_t& pid) {
  std::string path = program.string();
  std::string flag = "--version";
  // posix_spawn wants mutable character pointers, hence the local strings, which outlive the call.
  char* argv[] = {path.data(), flag.data(), nullptr};
  // The error number is the return value; errno is not the place to look, which is why the caller
  // builds its error from `rc`.
  return posix_spawn(&pid, path.c_str(), actions.get(), attributes.get(), argv, environ);
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "signal " + std::to_string(sig) + (name != nullptr ? " (" + std::string(name) + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

// Reads what is there without blocking; false once the pipe is closed.
bool drain(int fd, std::string& into) {
  char buffer[4096];
  while (true) {
    const auto got = quorval::fileio::read_some(fd, buffer);
    if (got && *got > 0) {
      into.append(buffer, *got);
      continue;
    }
    // "Would block" means the pipe is empty but still open, so the answer is true. End of file, a
    // read of 0 bytes, and other read errors both give false.
    return !got && (got.error() == std::errc::resource_unavailable_try_again ||
                    got.error() == std::errc::operation_would_block);
  }
}

}  // namespace

std::expected<ProbeRun, UpdateError> run_version_probe(const fs::path& program, const ProbeLimits& limits) {
  const std::string what = program.string() + " --version";
  auto fail = [&](const std::error_code& error) {
    return std::unexpected(UpdateError::of(os_error_text(error)).context("run " + what));
  };

  auto null_fd = quorval::fileio::open_fd("/dev/null", O_RDWR);
  if (!null_fd) return fail(null_fd.error());
  int fds[2];
  // Close-on-exec keeps the two original descriptors out of programs this process starts, where a
  // stray write end would delay end of file.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(last_error());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  const platform::FileActions actions({null_fd->get(), write_end.get(), null_fd->get()});
  const platform::SpawnAttributes attributes;
  pid_t pid = -1;
  int rc = spawn_version(program, actions, attributes, pid);
  // ETXTBSY means some process still has the file open for writing, which can briefly be true of a
  // freshly written binary. With busy_retries at 3 there are at most four attempts; other errors
  // end the loop at once.
  for (int retry = 0; rc == ETXTBSY && retry < limits.busy_retries; ++retry) {
    std::this_thread::sleep_for(limits.busy_wait);
    rc = spawn_version(program, actions, attributes, pid);
  }
  if (rc != 0) return fail(std::error_code(rc, std::system_category()));
  // The parent's copy has to go, or the pipe would never report end of file after the child closes
  // its own.
  write_end.reset();

  // Counted from the successful spawn, so the busy retries do not use up the time allowed.
  const auto deadline = Clock::now() + limits.deadline;
  ProbeRun run;
  bool open = true;
  while (true) {
    int status = 0;
    // WNOHANG returns 0 while the child is running, and the loop goes on. Exit is tested before
    // the deadline, so a child already finished when time runs out still counts as a run.
    const pid_t waited = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (waited < 0) return std::unexpected(UpdateError::of(os_error_text(last_error())));
    if (waited == pid) {
      // Picks up what the child wrote between the last read and its exit. Without this, a program
      // that prints and quits at once could seem to have said nothing.
      if (open) drain(read_end.get(), run.out);
      run.success = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      run.status_text = status_text(status);
      return run;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // After SIGKILL the blocking wait collects the child, which would otherwise remain as a
      // zombie.
      retry_eintr([&] { return ::waitpid(pid, &status, 0); });
      // Whole seconds, rounded down: a deadline of 1500 ms is reported as "1s".
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.deadline).count();
      return std::unexpected(UpdateError::of(what + " did not exit within " + std::to_string(seconds) + "s"));
    }
    if (open) {
      // Waiting on the pipe doubles as the poll interval and keeps a chatty
      // program from filling it.
      pollfd watch{.fd = read_end.get(), .events = POLLIN, .revents = 0};
      ::poll(&watch, 1, static_cast<int>(limits.poll_interval.count()));
      open = drain(read_end.get(), run.out);
    } else {
      // Once the pipe is closed, poll would return immediately each time and the loop would spin,
      // so a plain sleep sets the pace until the child exits.
      std::this_thread::sleep_for(limits.poll_interval);
    }
  }
}

}  // namespace keshd::update
