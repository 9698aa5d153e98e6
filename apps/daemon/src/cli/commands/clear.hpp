#pragma once

// `keshd clear`: removes the local daemon state so the machine can be onboarded again.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Clear {
  bool force = false;
};

extern const CommandSpec clear_command;

}  // namespace keshd::cli::commands
