#pragma once

// The twenty-four subcommands of `keshd app`, the ten resource groups among
// them.

#include "cli/command.hpp"

namespace keshd::cli::app {

// Adds the subcommands with their arguments to the group's command, which
// holds only the output option and its descriptions.
void declare_subcommands(Command& group);

}  // namespace keshd::cli::app
