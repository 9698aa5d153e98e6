#pragma once

// Runs a freshly staged program with "--version" and collects what it says,
// within a deadline.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "update/error.hpp"

namespace keshd::update {

struct ProbeRun {
  bool success = false;     // exited with status 0
  std::string status_text;  // "exit status 1", "signal 9 (Killed)"
  std::string out;          // standard output; standard error is dropped
};

struct ProbeLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
  std::chrono::milliseconds poll_interval{50};
  // A file still open for writing somewhere cannot be run yet (ETXTBSY).
  int busy_retries = 10;
  std::chrono::milliseconds busy_wait{100};
};

// "<program> --version" with no input. Errors: "run <program> --version"
// over the system's error when it cannot be started, and "<program>
// --version did not exit within <n>s" after killing a program that overran
// the deadline.
std::expected<ProbeRun, UpdateError> run_version_probe(const std::filesystem::path& program,
                                                       const ProbeLimits& limits = {});

}  // namespace keshd::update
