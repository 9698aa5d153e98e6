#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorval::testing {

struct RunOptions {
  // Variables set (value) or removed (nullopt) on top of the current environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  std::string stdin_text;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

struct RunResult {
  int exit_code = -1;  // -1 when the process ended by a signal
  int signal = 0;      // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) to completion,
// feeding stdin_text and capturing both outputs. A process still running at
// the time-out is killed with its whole process group.
RunResult run(const std::vector<std::string>& argv, const RunOptions& options = {});

// A long-running child (a daemon under test). Outputs are captured to files
// so the child never blocks on a full pipe; the process group is killed when
// the object goes away (see stop()).
class Child {
 public:
  static Child spawn(const std::vector<std::string>& argv, const RunOptions& options = {});
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; nullopt when it did not end in time.
  std::optional<RunResult> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string out() const;
  std::string err() const;
  // Polls out() + err() until `needle` appears.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Ends the child and reaps it: with a grace period, SIGTERM first and
  // SIGKILL to its process group only when it has not exited in time;
  // without, SIGKILL to the group at once. The result stays available to
  // wait(). Does nothing once the child's end has been seen; the destructor
  // calls stop() without grace.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

 private:
  Child(pid_t pid, std::filesystem::path dir);
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::optional<RunResult> result_;
};

}  // namespace quorval::testing
