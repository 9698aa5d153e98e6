#pragma once

// `keshd cron`: the scheduled jobs this daemon runs.
// Its subcommands are declared in cli/cron/grammar.cpp.

#include <string>

#include "cli/command_spec.hpp"
#include "cli/matches.hpp"

namespace keshd::cli {

// The output option and the chosen subcommand as parsed, which the group
// reads into its own action record.
struct CronArgs {
  std::string output;
  Matches action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec cron_command;

}  // namespace keshd::cli::commands
