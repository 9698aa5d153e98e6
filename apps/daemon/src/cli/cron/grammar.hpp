#pragma once

// The subcommands of `keshd cron`: ls, create, disable, enable, rm, run and runs.

#include "cli/command.hpp"

namespace keshd::cli::cron {

// Adds the subcommands with their arguments to the group's command, which
// holds only the output option and its descriptions.
void declare_subcommands(Command& group);

}  // namespace keshd::cli::cron
