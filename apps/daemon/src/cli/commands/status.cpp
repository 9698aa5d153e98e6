// `keshd status`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/status.hpp"

#include "cli/command_spec.hpp"
#include "daemon/status.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "status";

Command grammar() {
  return Command(kName, "Show daemon status (reads the pidfile)");
}

Status read(FieldReader&) {
  return {};
}

Outcome run(const Status&, const CommandContext& context) {
  return outcome_of(keshd::daemon::run_status(context.layout));
}

}  // namespace

const CommandSpec status_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Status, &read>,
    .run = &run_as<Status, &run>,
};

}  // namespace keshd::cli::commands
