#pragma once

// What every child process of the daemon starts with: default signal
// handling and nothing blocked (whatever this process set up for itself), and
// its standard streams where the caller puts them. RAII over posix_spawn's
// attribute and file-action objects.

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <optional>

namespace keshd::platform {

// Where the child's standard streams go: a descriptor to put in place of
// each, or nothing to inherit ours.
struct Streams {
  std::optional<int> in;
  std::optional<int> out;
  std::optional<int> err;
};

// The child starts with default signal handling and nothing blocked, whatever
// this process has set up for itself.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP})
      sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  // The child leads a new process group whose id is its pid, so that one
  // killpg reaches everything it starts.
  void new_process_group() {
    short flags = 0;
    posix_spawnattr_getflags(&attr_, &flags);
    posix_spawnattr_setpgroup(&attr_, 0);
    posix_spawnattr_setflags(&attr_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  }
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

class FileActions {
 public:
  explicit FileActions(const Streams& streams) {
    posix_spawn_file_actions_init(&actions_);
    if (streams.in) posix_spawn_file_actions_adddup2(&actions_, *streams.in, STDIN_FILENO);
    if (streams.out) posix_spawn_file_actions_adddup2(&actions_, *streams.out, STDOUT_FILENO);
    if (streams.err) posix_spawn_file_actions_adddup2(&actions_, *streams.err, STDERR_FILENO);
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  // The child changes into `directory` (a copy is kept) after its streams
  // are in place and before it runs the program. 0, or the error number.
  int change_directory(const char* directory) {
    return posix_spawn_file_actions_addchdir_np(&actions_, directory);
  }
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace keshd::platform
