#pragma once

// The subcommands of `keshd session`: ls, show, messages, create, send,
// update, archive, unarchive and participant.

#include "cli/command.hpp"

namespace keshd::cli::session {

// Adds the subcommands with their arguments to the group's command, which
// holds only the output option and its descriptions.
void declare_subcommands(Command& group);

}  // namespace keshd::cli::session
