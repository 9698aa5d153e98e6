/*
 * Walks a command tree from the top and sets `paragraphs_below` on each command that has further
 * paragraphs.
 */
#include "cli/app/compact_help.hpp"

namespace keshd::cli::app {
namespace {

void compact(Command& command) {
  if (!command.paragraphs.empty()) command.paragraphs_below = true;
  for (Command& sub : command.subcommands)
    compact(sub);
}

}  // namespace

Command compact_help(Command command) {
  compact(command);
  return command;
}

}  // namespace keshd::cli::app
