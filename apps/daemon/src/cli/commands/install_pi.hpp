#pragma once

// `keshd install-pi`: installs or repairs the managed pi runtime.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct InstallPi {
  bool force = false;
};

extern const CommandSpec install_pi_command;

}  // namespace keshd::cli::commands
