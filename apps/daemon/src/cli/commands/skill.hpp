#pragma once

// `keshd skill`: personal skills and installed team Skill drafts.
// Its subcommands are declared in cli/skill/grammar.cpp.

#include <string>

#include "cli/command_spec.hpp"
#include "cli/matches.hpp"

namespace keshd::cli {

// The output option and the chosen subcommand as parsed, which the group
// reads into its own action record.
struct SkillArgs {
  std::string output;
  Matches action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec skill_command;

}  // namespace keshd::cli::commands
