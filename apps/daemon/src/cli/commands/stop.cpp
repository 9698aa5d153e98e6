// `keshd stop`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/stop.hpp"

#include "cli/command_spec.hpp"
#include "daemon/stop.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "stop";

Command grammar() {
  return Command(kName, "Stop the running daemon (SIGTERM via pidfile)");
}

Stop read(FieldReader&) {
  return {};
}

Outcome run(const Stop&, const CommandContext& context) {
  return outcome_of(keshd::daemon::run_stop(context.layout));
}

}  // namespace

const CommandSpec stop_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Stop, &read>,
    .run = &run_as<Stop, &run>,
};

}  // namespace keshd::cli::commands
