#pragma once

// Running a short outside program (systemctl, launchctl, ps) and waiting for
// it. The program is looked up in PATH.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace keshd::platform {

// Runs argv with this process's standard streams and returns its exit
// status (a process ended by a signal counts as status 128 + the signal), or
// why it could not be started.
std::expected<int, std::error_code> run_program(const std::vector<std::string>& argv);

struct CapturedRun {
  int status = 0;
  std::string out;
};

struct CaptureOptions {
  // Set: the child leads a process group of its own, and when it has not
  // ended (output closed and process exited) this long after the start, the
  // whole group is killed (SIGKILL), reaped, and the run fails with
  // timed_out.
  std::optional<std::chrono::milliseconds> time_limit;
};

// As run_program, but with no input, standard output captured and standard
// error discarded.
std::expected<CapturedRun, std::error_code> run_capturing(const std::vector<std::string>& argv,
                                                          const CaptureOptions& options = {});

// How long a login shell may take to answer a lookup: a start-up file that
// waits (for input, a network mount, a hung agent) must not hold its caller.
inline constexpr std::chrono::seconds kLoginShellProbeLimit{5};

// Whether `sh -lc "command -v <word>"` finds the command within
// kLoginShellProbeLimit, so the user's own PATH applies. `shell_word` goes
// into the shell text as it is: the caller passes a fixed name or quotes it.
// A shell that runs out of time, or cannot start, finds nothing.
bool login_shell_finds(std::string_view shell_word);

}  // namespace keshd::platform
