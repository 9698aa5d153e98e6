#pragma once

// Watching another process reach a lock: whether it now waits for the flock
// of a file (the kernel lists blocked requests in /proc/locks with "->"), or
// has ended without ever waiting. For tests that hold a lock and must know
// that a child reached it before they go on.

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace keshd::test_locks {

// True when `pid` waits for a flock on the file whose inode is `inode`.
inline bool waits_for(pid_t pid, ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string owner = " " + std::to_string(pid) + " ";
  const std::string file = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") != std::string::npos && line.find("FLOCK") != std::string::npos &&
        line.find(owner) != std::string::npos && line.find(file) != std::string::npos)
      return true;
  }
  return false;
}

struct Reached {
  bool waiting = false;            // it waits for the lock
  std::optional<int> exit_status;  // or it has ended (waitpid's status) without waiting
};

// Watches the child `pid` until it waits for the flock of `lock_file` or
// ends; generous, so a loaded machine never decides it. An ended child is
// reaped here.
inline Reached wait_until_blocked_or_ended(pid_t pid, const std::filesystem::path& lock_file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    struct stat info {};
    if (::stat(lock_file.c_str(), &info) == 0 && waits_for(pid, info.st_ino)) return {.waiting = true};
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return {.waiting = false, .exit_status = status};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return {};
}

}  // namespace keshd::test_locks
