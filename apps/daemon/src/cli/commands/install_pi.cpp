// `keshd install-pi`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/install_pi.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "install-pi";

// Force is a flag and takes no value: its presence alone means true, and `keshd install-pi` by
// itself leaves it false.
Command grammar() {
  return Command(
             kName,
             "Install or repair the managed pi runtime: the pinned Node.js, then pi and the MCP SDK on it "
             "(`npm ci` in <keshd cache>/pi)")
      .with_arg(Arg::flag("force").with_help("Reinstall even if the locked version is already present"));
}

// Looks the flag up by the same string that grammar() declares, so a rename has to change both
// places.
InstallPi read(FieldReader& reader) {
  return {.force = reader.flag("force")};
}

Outcome run(const InstallPi&, const CommandContext&) {
  return not_available(kName);
}

}  // namespace

const CommandSpec install_pi_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<InstallPi, &read>,
    .run = &run_as<InstallPi, &run>,
};

}  // namespace keshd::cli::commands
