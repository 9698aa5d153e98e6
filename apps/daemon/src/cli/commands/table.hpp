#pragma once

// The table of keshd's top-level commands, in the order of the help list.
// `Cli` derives the tree, the reading of matches and dispatch from it.

#include <span>
#include <string_view>

#include "cli/command_spec.hpp"

namespace keshd::cli {

std::span<const CommandSpec* const> command_table();

// The command named `name` (its own name, never an alias); null when there is
// none.
const CommandSpec* find_command(std::string_view name);

}  // namespace keshd::cli
