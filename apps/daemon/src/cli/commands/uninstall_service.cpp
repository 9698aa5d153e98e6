// `keshd uninstall-service`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/uninstall_service.hpp"

#include <ostream>
#include <utility>

#include "cli/command_spec.hpp"
#include "daemon/service.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "uninstall-service";

Command grammar() {
  return Command(kName, "Stop and remove the keshd background service");
}

// The command declares no arguments, so the reader is left untouched and the record is empty.
UninstallService read(FieldReader&) {
  return {};
}

// The result is kept in a variable because it is used twice: tested for the message, then moved
// into the Outcome. The test has to come first. On failure nothing is printed here and the error
// travels in the Outcome alone.
Outcome run(const UninstallService&, const CommandContext& context) {
  auto removed = keshd::daemon::service::uninstall_service();
  if (removed) context.out << "keshd service removed\n" << std::flush;
  return outcome_of(std::move(removed));
}

}  // namespace

const CommandSpec uninstall_service_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<UninstallService, &read>,
    .run = &run_as<UninstallService, &run>,
};

}  // namespace keshd::cli::commands
