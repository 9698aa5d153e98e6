#pragma once

// `keshd session`: the team's conversations.
// Its subcommands are declared in cli/session/grammar.cpp.

#include <string>

#include "cli/command_spec.hpp"
#include "cli/matches.hpp"

namespace keshd::cli {

// The output option and the chosen subcommand as parsed, which the group
// reads into its own action record.
struct SessionArgs {
  std::string output;
  Matches action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec session_command;

}  // namespace keshd::cli::commands
