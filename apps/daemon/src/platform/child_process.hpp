#pragma once

// Running a short outside program (systemctl, launchctl, ps) and waiting for
// it. The program is looked up in PATH.

#include <expected>
#include <string>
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

// As run_program, but with no input, standard output captured and standard
// error discarded.
std::expected<CapturedRun, std::error_code> run_capturing(const std::vector<std::string>& argv);

}  // namespace keshd::platform
