#pragma once

// The error of the process commands: a message for the "Error: " line and
// the causes below it.

#include <string>
#include <system_error>
#include <vector>

#include "core/error.hpp"

namespace keshd::daemon {

struct ProcessError {
  std::string message;
  std::vector<std::string> causes;

  static ProcessError os(const std::error_code& error) { return {os_error_text(error), {}}; }
  static ProcessError from(const KeshError& error) {
    ProcessError out{error.message(), {}};
    if (auto cause = error.source()) out.causes.push_back(std::move(*cause));
    return out;
  }
};

}  // namespace keshd::daemon
