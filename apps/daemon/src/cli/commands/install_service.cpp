// `keshd install-service`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/install_service.hpp"

#include <ostream>
#include <utility>

#include "cli/command_spec.hpp"
#include "daemon/service.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "install-service";

Command grammar() {
  return Command(
      kName,
      "Register keshd as a user-level background service (launchd / systemd-user / scheduled task) "
      "and start it");
}

InstallService read(FieldReader&) {
  return {};
}

// Success is announced here, while a failure prints nothing at this point and travels only in the
// returned Outcome.
Outcome run(const InstallService&, const CommandContext& context) {
  auto installed = keshd::daemon::service::install_service(context.layout);
  // The check has to precede the std::move below, which may leave installed in a moved-from state.
  // The flush pushes the line out before the function returns.
  if (installed) context.out << "keshd service installed and started\n" << std::flush;
  return outcome_of(std::move(installed));
}

}  // namespace

const CommandSpec install_service_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<InstallService, &read>,
    .run = &run_as<InstallService, &run>,
};

}  // namespace keshd::cli::commands
