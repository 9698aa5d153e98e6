#pragma once

// `keshd doctor`: the install status of the programs the daemon needs, as JSON.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Doctor {};

extern const CommandSpec doctor_command;

}  // namespace keshd::cli::commands
