#pragma once

// `keshd git-ssh`: the `ssh` git runs inside an app checkout.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct GitSshArgs {
  std::string app;
  std::optional<std::filesystem::path> sock;
  std::vector<std::string> args;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec git_ssh_command;

}  // namespace keshd::cli::commands
