#pragma once

// The command-line parser of keshd: reads an argument list (program name
// first) against the command tree.

#include <expected>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/parse_error.hpp"

namespace keshd::cli {

// Rules, everywhere in the tree:
// - an option takes its value as the next word or after "=" (`-o table`,
//   `-otable`, `--output=table`); a word starting with "-" is not a value,
//   except "-" alone;
// - each option may be given once unless it is repeatable;
// - a global option is accepted on its command and on every command below
//   it, before or after the subcommand's name;
// - a command with subcommands requires one; given nothing at all it asks
//   for its help instead;
// - "--" ends the options: every later word is a positional value.
std::expected<Matches, ParseError> parse(const Command& root, const std::vector<std::string>& argv);

}  // namespace keshd::cli
