// `keshd start`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/start.hpp"

#include "cli/command_spec.hpp"
#include "daemon/start.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "start";

Command grammar() {
  return Command(kName, "Start the daemon (writes ~/.keshd/keshd.pid while running)")
      .with_arg(Arg::flag("daemonize")
                    .with_short('d')
                    .with_help("Accepted and ignored: `start` always runs in the foreground and leaves "
                               "backgrounding to whatever launched it (the desktop app, a service manager, "
                               "`nohup`). Kept so older scripts still parse"))
      .with_arg(Arg::option("config").path());
}

// The flag is still read so that the record shows what was typed, though run makes no use of it.
Start read(FieldReader& reader) {
  return {.daemonize = reader.flag("daemonize"), .config = reader.optional_path("config")};
}

// Only the layout and the config go on. An omitted `--config` arrives as an empty optional, which
// leaves the choice of a default to start_daemon. The daemon runs in the foreground inside this
// call, so the Outcome is made only once it has ended or failed to start.
Outcome run(const Start& command, const CommandContext& context) {
  return outcome_of(keshd::daemon::start_daemon(context.layout, command.config));
}

}  // namespace

const CommandSpec start_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Start, &read>,
    .run = &run_as<Start, &run>,
};

}  // namespace keshd::cli::commands
