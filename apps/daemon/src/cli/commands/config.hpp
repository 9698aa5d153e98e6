#pragma once

// `keshd config`: single settings of daemon.toml and the active team's team.toml by dotted key.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct ConfigArgs {
  struct Path {};
  struct Ls {};
  struct Show {
    std::string key;
  };
  struct Set {
    std::string key;
    std::string value;
  };
  struct Rm {
    std::string key;
  };
  using Action = std::variant<Path, Ls, Show, Set, Rm>;

  std::string output;
  std::optional<std::filesystem::path> config;
  Action action;
};
using ConfigAction = ConfigArgs::Action;

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec config_command;

}  // namespace keshd::cli::commands
