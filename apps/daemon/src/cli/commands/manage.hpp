#pragma once

// `keshd manage`: the interactive headless configuration menu.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Manage {};

extern const CommandSpec manage_command;

}  // namespace keshd::cli::commands
