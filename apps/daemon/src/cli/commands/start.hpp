#pragma once

// `keshd start`: runs the daemon in the foreground until it is told to stop.

#include <filesystem>
#include <optional>

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Start {
  bool daemonize = false;  // accepted and ignored
  std::optional<std::filesystem::path> config;
};

extern const CommandSpec start_command;

}  // namespace keshd::cli::commands
