#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/spawn.hpp"
#include "quorval/fileio/io.hpp"

extern char** environ;

namespace keshd::platform {
namespace {

using quorval::fileio::retry_eintr;
using quorval::fileio::UniqueFd;

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::expected<pid_t, std::error_code> spawn(const std::vector<std::string>& argv, const Streams& streams) {
  if (argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv)
    args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  SpawnAttributes attributes;
  FileActions actions(streams);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0].c_str(), actions.get(), attributes.get(), args.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<int, std::error_code> run_program(const std::vector<std::string>& argv) {
  auto pid = spawn(argv, Streams{});
  if (!pid) return std::unexpected(pid.error());
  return wait_for(*pid);
}

std::expected<CapturedRun, std::error_code> run_capturing(const std::vector<std::string>& argv) {
  auto null_fd = quorval::fileio::open_fd("/dev/null", O_RDWR);
  if (!null_fd) return std::unexpected(null_fd.error());
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  auto pid = spawn(argv, Streams{.in = null_fd->get(), .out = write_end.get(), .err = null_fd->get()});
  write_end.reset();  // the child holds the only write end now, so reading ends with it
  if (!pid) return std::unexpected(pid.error());

  CapturedRun run;
  char buffer[4096];
  while (true) {
    // A read error ends the capture as the end of the output does.
    const auto got = quorval::fileio::read_some(read_end.get(), buffer);
    if (!got || *got == 0) break;
    run.out.append(buffer, *got);
  }
  run.status = wait_for(*pid);
  return run;
}

}  // namespace keshd::platform
