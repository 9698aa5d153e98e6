// `keshd cron`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/cron.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"
#include "cli/cron/grammar.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "cron";

Command grammar() {
  // Passes the declaring function itself and does not call it, so building this grammar leaves the
  // subcommands undeclared until the group is named on the command line.
  return deferred_group(kName, "Scheduled jobs: ls, create, enable, disable, rm, run now, runs",
                        "Same JSON contract as `keshd app`. Jobs live in this daemon, which runs "
                        "them unattended. Needs `keshd start` running.",
                        &cron::declare_subcommands);
}

// Copies the chosen subcommand's matches whole instead of sorting them into typed alternatives.
// With no subcommand, action is an empty-initialized Matches beside the output text.
CronArgs read(FieldReader& reader) {
  return read_self_declared_group<CronArgs>(reader);
}

Outcome run(const CronArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec cron_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<CronArgs, &read>,
    .run = &run_as<CronArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
