// `keshd manage`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/manage.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "manage";

// Declares no arguments or subcommands of its own, since the settings are meant to be chosen
// interactively and not on the command line.
Command grammar() {
  return Command(kName, "Interactive headless configuration (LLM providers + team share secrets)")
      .with_paragraphs({"For onboarding, use `keshd init`. This menu covers the settings that are otherwise "
                        "easiest from the desktop app or the browser setup UI."});
}

// The reader is unnamed because there is nothing to read, but the function must exist: read_as
// takes it as a template argument to produce the Manage record.
Manage read(FieldReader&) {
  return {};
}

Outcome run(const Manage&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec manage_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Manage, &read>,
    .run = &run_as<Manage, &run>,
};

}  // namespace keshd::cli::commands
