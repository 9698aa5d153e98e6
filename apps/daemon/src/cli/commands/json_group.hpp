#pragma once

// Pieces the command groups that answer with the JSON result envelope share:
// the output option, the workspace option, and the shape of the groups whose
// subcommands their own module declares (app, cron, skill, session).

#include <string_view>

#include "cli/command.hpp"
#include "cli/field_reader.hpp"
#include "cli/matches.hpp"

namespace keshd::cli::commands {

// The details paragraph of the agent-facing groups that share the app group's
// JSON contract.
inline constexpr std::string_view kNeedsDaemon =
    "Same JSON contract as `keshd app`. Needs `keshd start` running.";

// `-o, --output <OUTPUT>`: global on every group that prints the result
// envelope; "json" unless given.
Arg output_option();

// `--workspace <WORKSPACE>`: global; the current directory unless given.
Arg workspace_option();

// A group with the output option whose subcommands its own module declares,
// once the command line names the group.
Command deferred_group(std::string_view name, std::string_view about, std::string_view details,
                       void (*declare)(Command&));

// Reads such a group's record: the output option, and the chosen subcommand
// as parsed, which the group reads into its own action record.
template <typename Args>
Args read_self_declared_group(FieldReader& reader) {
  Args args{.output = reader.text("output")};
  if (const Matches* sub = reader.subcommand(); sub != nullptr) args.action = *sub;
  return args;
}

}  // namespace keshd::cli::commands
