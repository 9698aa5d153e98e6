#pragma once

// `keshd team`: the team share, and the secrets a headless daemon needs.

#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct TeamArgs {
  struct SecretsSet {
    std::optional<std::string> team_id;
    std::optional<std::string> team_secret_file;
    std::optional<std::string> team_secret;
  };
  struct SecretsShow {
    std::optional<std::string> team_id;
  };
  struct SecretsRm {
    std::optional<std::string> team_id;
    bool yes = false;
  };
  struct Secrets {
    std::variant<SecretsSet, SecretsShow, SecretsRm> action;
  };
  struct Sync {};
  using Action = std::variant<Secrets, Sync>;

  std::string output;
  Action action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec team_command;

}  // namespace keshd::cli::commands
