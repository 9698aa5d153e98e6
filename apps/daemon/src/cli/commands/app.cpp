// `keshd app`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/app.hpp"

#include "cli/app/grammar.hpp"
#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

// Declares the `app` group for the command table: its grammar, the reader that fills AppArgs, and
// its handler.
constexpr std::string_view kName = "app";

Command grammar() {
  // The function is passed, not called, so the subcommands are built only when declare_deferred
  // runs, which Cli::command_for does only if an argument names the group.
  return deferred_group(kName, "Create, deploy and manage Quorval apps, as this daemon's agent account",
                        "One line of JSON on stdout: {\"v\":1,\"ok\":…}. Exit 0 ok, 2 arguments, 3 no "
                        "identity, 4 not allowed, 5 not found or ambiguous, 6 conflict, 7 "
                        "platform/daemon (see `retryable`), 8 outcome unknown — do not retry "
                        "blindly. Needs `keshd start` running.",
                        &app::declare_subcommands);
}

AppArgs read(FieldReader& reader) {
  return read_self_declared_group<AppArgs>(reader);
}

Outcome run(const AppArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

// The entry and the grammar share kName because Cli::from_matches looks the entry up by the name
// of the parsed command.
const CommandSpec app_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<AppArgs, &read>,
    .run = &run_as<AppArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
