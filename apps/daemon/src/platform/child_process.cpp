/*
 * Starts a program with posix_spawnp, waits for it and folds the way it ended into one int.
 * run_program simply blocks until the child ends; run_capturing first drains a pipe and then reaps
 * the child, using one deadline for both steps if a limit is set. login_shell_finds is a yes-or-no
 * question built on run_capturing.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "platform/spawn.hpp"
#include "quorval/fileio/io.hpp"

extern char** environ;

namespace keshd::platform {
namespace {

using quorval::fileio::retry_eintr;
using quorval::fileio::UniqueFd;

// Call it right after the failed call, before another one can overwrite errno.
std::error_code last_error() {
  return {errno, std::system_category()};
}

using Clock = std::chrono::steady_clock;

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, const Streams& streams,
                                            bool own_group = false) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from `argv`, which outlives the posix_spawnp call below.
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnAttributes attributes;
  if (own_group) attributes.new_process_group();
  FileActions actions(streams);
  pid_t pid = -1;
  // Returns the error number itself, which is why `rc` is used here and not last_error.
  const int rc = posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

// Exit code 3 stays 3; an end by SIGTERM (15) gives 143, the same number as a plain exit with 143.
int status_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  return status_of(status);
}

// The child's status once it exits before `deadline`; none when it is still
// running then. A short exit after its output closed is the usual case, so
// the poll is cheap.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    // The child is asked before the clock, so one that has already exited counts as finished even
    // when the deadline has passed.
    const pid_t done = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (done == pid) return status_of(status);
    if (done < 0) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Milliseconds left before `deadline` for poll(2); -1 (no limit) without one.
int poll_timeout(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return -1;
  // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The cap keeps the
  // value within int; the caller polls again after it.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Kills the child's whole group and reaps the child.
std::error_code out_of_time(pid_t pid) {
  ::killpg(pid, SIGKILL);
  (void)wait_for(pid);
  return std::make_error_code(std::errc::timed_out);
}

}  // namespace

std::expected<int, std::error_code> run_program(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, Streams{});
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<CapturedRun, std::error_code> run_capturing(const std::vector<std::string>& argv,
                                                          const CaptureOptions& options) {
  // One descriptor, open both ways, serves as the child's empty input and as the sink for its
  // errors.
  auto null_fd = quorval::fileio::open_fd("/dev/null", O_RDWR);
  if (!null_fd) return std::unexpected(null_fd.error());
  int pipe_fds[2];
  // Close-on-exec keeps programs started elsewhere in this process from inheriting the write end,
  // which would hold back the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  // A group of its own is requested only with a deadline, because out_of_time kills by group and
  // so reaches the child's own children.
  auto pid = spawn(argv, Streams{.in = null_fd->get(), .out = write_end.get(), .err = null_fd->get()},
                   deadline.has_value());
  write_end.reset();  // the child holds the only write end now, so reading ends with it
  if (!pid) return std::unexpected(pid.error());

  CapturedRun run;
  char buffer[4096];
  while (true) {
    pollfd readable{.fd = read_end.get(), .events = POLLIN, .revents = 0};
    const int timeout = poll_timeout(deadline);
    const int ready = retry_eintr([&] { return ::poll(&readable, 1, timeout); });
    // A timeout may just be the 60 s cap, so the clock decides. A silent child with a 150 s limit
    // is polled for about 60, 60 and 30 s.
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) return std::unexpected(out_of_time(*pid));
      continue;
    }
    // A failed wait or read ends the capture as the end of the output does.
    if (ready < 0) break;
    const auto got = quorval::fileio::read_some(read_end.get(), buffer);
    if (!got || *got == 0) break;
    run.out.append(buffer, *got);
  }
  // Waiting comes after draining: a child blocked on a full pipe would not exit.
  if (!deadline) {
    run.status = wait_for(*pid);
    return run;
  }
  // The output can close while the process still runs, so the exit gets whatever time is left.
  const std::optional<int> status = wait_until(*pid, *deadline);
  if (!status) return std::unexpected(out_of_time(*pid));
  run.status = *status;
  return run;
}

bool login_shell_finds(std::string_view shell_word) {
  const std::string script = "command -v " + std::string(shell_word);
  auto run = run_capturing({"sh", "-lc", script}, {.time_limit = kLoginShellProbeLimit});
  return run && run->status == 0;
}

}  // namespace keshd::platform
