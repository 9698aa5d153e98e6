#pragma once

// `keshd init`: onboards this daemon with an invitation from the iOS side.

#include <optional>
#include <string>

#include "cli/command_spec.hpp"

namespace keshd::cli::commands {

struct Init {
  std::optional<std::string> join_url;
};

extern const CommandSpec init_command;

}  // namespace keshd::cli::commands
