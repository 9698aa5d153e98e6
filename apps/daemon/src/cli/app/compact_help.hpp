#pragma once

// The compact help of the agent-facing command groups: both helps begin with
// the one-line description, and the further paragraphs of the long
// description (details and an example) move to the bottom.

#include "cli/command.hpp"

namespace keshd::cli::app {

// Rewrites the command and all its subcommands; a command with only its
// one-line description is left as it is. Parsing is not affected.
Command compact_help(Command command);

}  // namespace keshd::cli::app
