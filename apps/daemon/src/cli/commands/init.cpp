// `keshd init`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/init.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "init";

// The positional is not marked required, so a plain `keshd init` parses as well as one with a URL.
Command grammar() {
  return Command(kName, "Onboard this daemon. Without args, walks you through the iOS side")
      .with_arg(
          Arg::positional("join_url").with_help("`quorval://invite?token=...` URL from the iOS Actors tab"));
}

// A missing URL becomes nullopt, which keeps the run without arguments apart from one that names
// an invitation.
Init read(FieldReader& reader) {
  return {.join_url = reader.optional_text("join_url")};
}

Outcome run(const Init&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec init_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Init, &read>,
    .run = &run_as<Init, &run>,
};

}  // namespace keshd::cli::commands
