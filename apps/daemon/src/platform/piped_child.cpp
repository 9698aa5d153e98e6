#include "platform/piped_child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"
#include "platform/spawn.hpp"
#include "quorval/fileio/io.hpp"

namespace keshd::platform {
namespace {

using quorval::fileio::retry_eintr;
using quorval::fileio::UniqueFd;

std::error_code last_error() {
  return {errno, std::system_category()};
}

SpawnError spawn_error(int number) {
  return SpawnError{number == ENOENT ? SpawnErrorKind::not_found : SpawnErrorKind::other,
                    std::error_code(number, std::system_category())};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec and numbered 3 or above: a daemon started with a
// standard stream closed would otherwise get 0, 1 or 2 here, and the child's
// dup2 onto its own standard streams would overwrite one pipe end with another.
std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&pipe.read, &pipe.write}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return std::unexpected(last_error());
    end->reset(moved);
  }
  return pipe;
}

bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

bool valid_request(const PipedChildOptions& options) {
  if (options.argv.empty() || options.argv.front().empty()) return false;
  for (const std::string& arg : options.argv)
    if (has_nul(arg)) return false;
  if (options.working_directory && has_nul(options.working_directory->native())) return false;
  for (const auto& [name, value] : options.environment) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) return false;
  }
  return true;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& text : texts)
    out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string SpawnError::message() const {
  return os_error_text(error);
}

std::expected<PipedChild, SpawnError> PipedChild::spawn(const PipedChildOptions& options) {
  if (!valid_request(options)) return std::unexpected(spawn_error(EINVAL));

  std::vector<std::string> argv = options.argv;
  std::vector<std::string> environment;
  environment.reserve(options.environment.size());
  for (const auto& [name, value] : options.environment)
    environment.push_back(name + "=" + value);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(environment);

  auto in = make_pipe();
  if (!in) return std::unexpected(spawn_error(in.error().value()));
  auto out = make_pipe();
  if (!out) return std::unexpected(spawn_error(out.error().value()));
  auto err = make_pipe();
  if (!err) return std::unexpected(spawn_error(err.error().value()));

  SpawnAttributes attributes;
  attributes.new_process_group();
  FileActions actions(Streams{.in = in->read.get(), .out = out->write.get(), .err = err->write.get()});
  if (options.working_directory) {
    if (const int rc = actions.change_directory(options.working_directory->c_str()); rc != 0)
      return std::unexpected(spawn_error(rc));
  }

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv.front().c_str(), actions.get(), attributes.get(),
                               argv_pointers.data(), env_pointers.data());
  if (rc != 0) return std::unexpected(spawn_error(rc));
  // The child's ends close here, so each pipe ends when the child's side does.
  return PipedChild(pid, std::move(in->write), std::move(out->read), std::move(err->read));
}

PipedChild::PipedChild(pid_t pid, UniqueFd in, UniqueFd out, UniqueFd err)
    : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}

PipedChild::PipedChild(PipedChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_status_(std::exchange(other.exit_status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

PipedChild& PipedChild::operator=(PipedChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    exit_status_ = std::exchange(other.exit_status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

PipedChild::~PipedChild() {
  kill_and_reap();
}

UniqueFd PipedChild::take_stdin() {
  return std::move(stdin_);
}
UniqueFd PipedChild::take_stdout() {
  return std::move(stdout_);
}
UniqueFd PipedChild::take_stderr() {
  return std::move(stderr_);
}

bool PipedChild::running() {
  return !poll_exit(false).has_value();
}

std::optional<int> PipedChild::exit_status() {
  return poll_exit(false);
}

int PipedChild::wait() {
  return poll_exit(true).value_or(-1);
}

void PipedChild::kill() {
  if (pid_ <= 0) return;
  // The child is not reaped before the handle goes, so its group id is still
  // ours even when it has exited; the group kill then ends what it left behind.
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

// WNOWAIT leaves the child a zombie: see the header on why reaping waits for
// the handle to go.
std::optional<int> PipedChild::poll_exit(bool block) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  siginfo_t info{};
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  if (retry_eintr([&] { return ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags); }) != 0) {
    exit_status_ = -1;
    return exit_status_;
  }
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED)
    exit_status_ = info.si_status;
  else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
    exit_status_ = 128 + info.si_status;
  else
    exit_status_ = -1;
  return exit_status_;
}

void PipedChild::kill_and_reap() {
  if (pid_ <= 0) return;
  kill();
  int status = 0;
  retry_eintr([&] { return ::waitpid(pid_, &status, 0); });
  pid_ = -1;
}

std::expected<std::size_t, std::error_code> write_to_pipe(int fd, std::string_view bytes) {
  // SIGPIPE is blocked for this thread around the write; when the write
  // raised one, it is taken back out of the pending set before the mask is
  // restored. One that was pending before is left alone.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  const ssize_t written = retry_eintr([&] { return ::write(fd, bytes.data(), bytes.size()); });
  const int number = errno;
  if (written < 0 && number == EPIPE && !was_pending) {
    const timespec now{0, 0};
    retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &now); });
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (written < 0) return std::unexpected(std::error_code(number, std::system_category()));
  return static_cast<std::size_t>(written);
}

}  // namespace keshd::platform
