// `keshd setup`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/setup.hpp"

#include "cli/command_spec.hpp"
#include "cli/setup.hpp"

namespace keshd::cli::commands {
namespace {

// The same name as the `setup` namespace used in run, but unrelated to it: this is the word typed
// on the command line.
constexpr std::string_view kName = "setup";

Command grammar() {
  return Command(kName, "Print the setup URL for a running daemon, and open it by default")
      .with_paragraphs(
          {"The browser UI covers onboarding and every daemon setting, so a fresh install needs no "
           "`config`/`channel` flags. Requires `keshd start` to be running — the URL is its "
           "loopback listener."})
      .with_arg(Arg::flag("print_only")
                    .with_help("Print the URL instead of opening a browser (for headless hosts)"));
}

// When the flag is left out it reads as false, which is the case where the browser is opened.
Setup read(FieldReader& reader) {
  return {.print_only = reader.flag("print_only")};
}

// The `setup::` qualifier is needed, since a bare `run` would name this function. outcome_of then
// turns the result into the Outcome that the spec's handler returns.
Outcome run(const Setup& command, const CommandContext& context) {
  return outcome_of(setup::run(context.layout, command.print_only, context.out, context.err));
}

}  // namespace

const CommandSpec setup_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Setup, &read>,
    .run = &run_as<Setup, &run>,
};

}  // namespace keshd::cli::commands
