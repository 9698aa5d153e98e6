#pragma once

// A long-running child process whose standard input, output and error are
// pipes to us (agent hosts). The child gets exactly the environment given,
// nothing of ours, runs in the working directory given, and leads a new
// process group, so that one kill reaches everything it started.
//
// Dropping the handle sends SIGKILL to the whole process group and reaps the
// child. Until then the child is never reaped, not even after it has exited
// by itself: its pid, which is also the group id, stays ours, so the group
// kill can never reach an unrelated process that took the number over.
//
// Our ends of the pipes are close-on-exec and are handed out once each, as
// plain descriptors that an Asio stream descriptor can adopt. Not
// thread-safe: the owner serialises its calls.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorval/fileio/unique_fd.hpp"

namespace keshd::platform {

enum class SpawnErrorKind {
  // The program, or the working directory, does not exist (ENOENT).
  not_found,
  // Anything else: not executable, a malformed request (EINVAL), no
  // descriptors or memory left.
  other,
};

struct SpawnError {
  SpawnErrorKind kind = SpawnErrorKind::other;
  std::error_code error;

  // The system's description of the error: "No such file or directory (os error 2)".
  std::string message() const;
};

struct PipedChildOptions {
  // argv[0] is the program's path; it is not looked up in PATH. A relative
  // path is taken from the working directory.
  std::vector<std::string> argv;
  // Where the child runs; nothing keeps ours.
  std::optional<std::filesystem::path> working_directory;
  // The child's whole environment. Names must be non-empty and free of "="
  // and NUL, values free of NUL: anything else is refused (EINVAL) rather
  // than turned into a different variable.
  std::map<std::string, std::string> environment;
};

class PipedChild {
 public:
  static std::expected<PipedChild, SpawnError> spawn(const PipedChildOptions& options);

  PipedChild(PipedChild&& other) noexcept;
  PipedChild& operator=(PipedChild&& other) noexcept;
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;
  // Kills the process group and reaps the child.
  ~PipedChild();

  // Also the id of the child's process group.
  pid_t pid() const { return pid_; }

  // Our ends of the child's pipes (write end of its input, read ends of its
  // outputs), each handed out once; an empty descriptor afterwards.
  quorval::fileio::UniqueFd take_stdin();
  quorval::fileio::UniqueFd take_stdout();
  quorval::fileio::UniqueFd take_stderr();

  // Whether the child has not exited yet, without waiting. A wait that
  // fails counts as exited.
  bool running();
  // The exit status once the child has exited (128 + the signal when a
  // signal ended it, -1 when the wait failed), nothing while it runs.
  std::optional<int> exit_status();
  // Blocks until the child exits and returns exit_status().
  int wait();
  // SIGKILL to the child's process group, then to the child itself. Errors
  // are ignored; safe to repeat and after the child has exited.
  void kill();

 private:
  PipedChild(pid_t pid, quorval::fileio::UniqueFd in, quorval::fileio::UniqueFd out,
             quorval::fileio::UniqueFd err);
  std::optional<int> poll_exit(bool block);
  void kill_and_reap();

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  quorval::fileio::UniqueFd stdin_;
  quorval::fileio::UniqueFd stdout_;
  quorval::fileio::UniqueFd stderr_;
};

// One write(2) to a pipe whose reader may be gone: that case is the error
// EPIPE and never a SIGPIPE, which would end the daemon. Retried on EINTR;
// on a non-blocking descriptor a full pipe is EAGAIN.
std::expected<std::size_t, std::error_code> write_to_pipe(int fd, std::string_view bytes);

}  // namespace keshd::platform
