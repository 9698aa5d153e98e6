/*
 * Carries one `keshd role` call as output, optional workspace and one action; Ls stands first in
 * the variant, so a default-built record is a listing, not a Set or Rm.
 */
#pragma once

// `keshd role`: this workspace's agent roles.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct RoleArgs {
  struct Ls {};
  struct Set {
    std::string slug;
    std::string file;
  };
  struct Rm {
    std::string slug;
  };
  using Action = std::variant<Ls, Set, Rm>;

  std::string output;
  std::optional<std::filesystem::path> workspace;
  Action action;
};
using RoleAction = RoleArgs::Action;

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec role_command;

}  // namespace keshd::cli::commands
