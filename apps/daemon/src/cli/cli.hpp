#pragma once

// `Cli`: the parsed command line of keshd, holding the chosen top-level
// command as one alternative of `Commands` (in the order of the help list).

#include <expected>
#include <span>
#include <string>
#include <variant>

#include "cli/command.hpp"
#include "cli/matches.hpp"
#include "cli/parse_error.hpp"
#include "cli/records.hpp"

namespace keshd::cli {

using Commands =
    std::variant<commands::Start, commands::Stop, commands::Status, commands::Init, commands::Manage,
                 commands::Setup, commands::Clear, commands::TestClient, ChannelArgs, ConfigArgs, TeamArgs,
                 AppArgs, CronArgs, SkillArgs, RoleArgs, SessionArgs, MemberArgs, WorkspaceArgs,
                 KnowledgeArgs, commands::Doctor, commands::InstallPi, commands::InstallService,
                 commands::UninstallService, commands::Update, GitSshArgs, GitCredentialArgs>;

struct Cli {
  Commands subcommand;

  // The whole command tree of keshd. Builds a fresh tree on every call and
  // cannot fail.
  static Command command();
  // The tree for parsing `args`: the same as `command()` except that groups
  // no argument names keep their subcommands undeclared. Parsing, help and
  // errors only ever look inside the groups the command line names.
  static Command command_for(std::span<const std::string> args);

  // Reads a successful parse into the records. Fails only where the tree
  // and the records disagree.
  static std::expected<Cli, ParseError> from_matches(const Matches& matches);
};

// The eleven command groups that answer with the JSON result envelope.
inline constexpr const char* kJsonCommandGroups[] = {"app",     "cron",   "skill",     "role",
                                                     "session", "member", "workspace", "knowledge",
                                                     "channel", "config", "team"};

}  // namespace keshd::cli
