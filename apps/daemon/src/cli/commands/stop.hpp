#pragma once

// `keshd stop`: stops the running daemon.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Stop {};

extern const CommandSpec stop_command;

}  // namespace keshd::cli::commands
