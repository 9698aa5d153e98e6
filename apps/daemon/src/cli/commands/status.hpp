#pragma once

// `keshd status`: whether the daemon named by the pid file runs.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Status {};

extern const CommandSpec status_command;

}  // namespace keshd::cli::commands
