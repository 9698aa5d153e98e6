#pragma once

// `keshd setup`: shows, and by default opens, the running daemon's setup pages.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Setup {
  bool print_only = false;
};

extern const CommandSpec setup_command;

}  // namespace keshd::cli::commands
