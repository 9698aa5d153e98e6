#pragma once

// `keshd app`: Quorval apps, as this daemon's agent account.
// Its subcommands are declared in cli/app/grammar.cpp.

#include <string>

#include "cli/command_spec.hpp"
#include "cli/matches.hpp"

namespace keshd::cli {

// The output option and the chosen subcommand as parsed, which the group
// reads into its own action record.
struct AppArgs {
  std::string output;
  Matches action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec app_command;

}  // namespace keshd::cli::commands
