#pragma once

// `keshd install-service`: registers keshd as a per-user background service and starts it.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct InstallService {};

extern const CommandSpec install_service_command;

}  // namespace keshd::cli::commands
