#pragma once

// The subcommands of `keshd skill`: show, create, update, and the team and
// market groups.

#include "cli/command.hpp"

namespace keshd::cli::skill {

// Adds the subcommands with their arguments to the group's command, which
// holds only the output option and its descriptions.
void declare_subcommands(Command& group);

}  // namespace keshd::cli::skill
