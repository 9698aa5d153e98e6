// `keshd update`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/update.hpp"

#include <ostream>
#include <utility>

#include "cli/command_spec.hpp"
#include "cli/update/update.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "update";

// The three flags are declared without conflicts, so they can be combined: `--check` and `--force`
// together reach update::run as true and true, and which one wins is decided there.
Command grammar() {
  return Command(
             kName,
             "Replace the standalone keshd (`<keshd home>/bin/keshd`) with the latest build on its release "
             "channel, then restart the service. A running daemon also checks by itself; `[update] auto = "
             "false` turns that off")
      .with_arg(Arg::flag("check").with_help("Only report the current and the latest version"))
      .with_arg(Arg::flag("force").with_help("Reinstall even when already on the channel's version"))
      .with_arg(Arg::flag("no_restart").with_help("Replace the binary but leave the running daemon alone"));
}

// Flags that are not given read as false, so a bare `keshd update` yields three false values:
// replace the binary if needed, then restart.
Update read(FieldReader& reader) {
  return {
      .check = reader.flag("check"), .force = reader.flag("force"), .no_restart = reader.flag("no_restart")};
}

// The result is held back until the stream is flushed, so progress text is out before the Outcome
// is returned, after a failure as well as after success.
Outcome run(const Update& command, const CommandContext& context) {
  auto done = update::run(context.layout,
                          {.check = command.check, .force = command.force, .no_restart = command.no_restart},
                          context.out);
  context.out.flush();
  return outcome_of(std::move(done));
}

}  // namespace

const CommandSpec update_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Update, &read>,
    .run = &run_as<Update, &run>,
};

}  // namespace keshd::cli::commands
