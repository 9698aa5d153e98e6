#pragma once

// `keshd update`: replaces the standalone keshd with its release channel's latest build.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Update {
  bool check = false;
  bool force = false;
  bool no_restart = false;
};

extern const CommandSpec update_command;

}  // namespace keshd::cli::commands
