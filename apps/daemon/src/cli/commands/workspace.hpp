#pragma once

// `keshd workspace`: this machine's workspaces and their runtimes (read-only).

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct WorkspaceArgs {
  struct Ls {};
  struct Show {};
  struct Reload {};
  struct Diagnose {};
  struct Models {};
  struct Mcp {
    bool refresh = false;
  };
  using Action = std::variant<Ls, Show, Reload, Diagnose, Models, Mcp>;

  std::string output;
  std::optional<std::filesystem::path> workspace;
  Action action;
};

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec workspace_command;

}  // namespace keshd::cli::commands
