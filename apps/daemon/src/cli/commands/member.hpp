/*
 * Holds one `keshd member` call as read: the output choice plus one action, with Ls first so that
 * a default-built record means an unfiltered listing.
 */
#pragma once

// `keshd member`: the team's people and agents.

#include <optional>
#include <string>
#include <variant>

#include "cli/command_spec.hpp"

namespace keshd::cli {

struct MemberArgs {
  struct Ls {
    std::optional<std::string> kind;
    std::optional<std::string> name;
  };
  struct Show {
    std::string who;
  };
  struct Whoami {};
  using Action = std::variant<Ls, Show, Whoami>;

  std::string output;
  Action action;
};
using MemberAction = MemberArgs::Action;

}  // namespace keshd::cli

namespace keshd::cli::commands {

extern const CommandSpec member_command;

}  // namespace keshd::cli::commands
