#pragma once

// `keshd git-credential`: the credential helper git runs inside an app checkout.

#include <filesystem>
#include <optional>
#include <string>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct GitCredentialArgs {
  std::optional<std::string> app;
  std::optional<std::string> brand;
  std::optional<std::filesystem::path> sock;
  std::string operation;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec git_credential_command;

}  // namespace keshd::cli::commands
