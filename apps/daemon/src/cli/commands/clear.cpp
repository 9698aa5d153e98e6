// `keshd clear`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/clear.hpp"

#include "cli/clear.hpp"
#include "cli/command_spec.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "clear";

Command grammar() {
  return Command(
             kName,
             "Delete local daemon state (daemon.toml, members.toml, sessions.toml, backend.toml, "
             "workspaces.toml). Use before running `init` against a different team or after revoking access")
      .with_arg(Arg::flag("force").with_help("Skip the interactive confirmation prompt"));
}

// The string "force" has to match the flag declared in grammar(), since it is the only link
// between the two.
Clear read(FieldReader& reader) {
  return {.force = reader.flag("force")};
}

// Passes on only the home directory from the layout. The input stream goes along with the two
// output streams because the prompt that `--force` skips needs an answer.
Outcome run(const Clear& command, const CommandContext& context) {
  return outcome_of(clear::run(context.layout.home(), command.force, context.in, context.out, context.err));
}

}  // namespace

const CommandSpec clear_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Clear, &read>,
    .run = &run_as<Clear, &run>,
};

}  // namespace keshd::cli::commands
