#pragma once

// `keshd uninstall-service`: stops and removes the keshd background service.

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct UninstallService {};

extern const CommandSpec uninstall_service_command;

}  // namespace keshd::cli::commands
