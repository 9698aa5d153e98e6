// `keshd session`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/session.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"
#include "cli/session/grammar.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "session";

// The subcommands come in as a function pointer that is not called here, so a new one is added in
// the session grammar without touching this function.
Command grammar() {
  return deferred_group(kName, "The team's conversations: list, read, open, post, archive, seats",
                        "Same JSON contract as `keshd app`, as this daemon's agent account. "
                        "Needs `keshd start` running.",
                        &session::declare_subcommands);
}

// There is no branch per subcommand: SessionArgs keeps the chosen one as Matches, so its own
// arguments are not turned into typed fields at this stage.
SessionArgs read(FieldReader& reader) {
  return read_self_declared_group<SessionArgs>(reader);
}

// Uses only the output choice; the parsed action does not affect the reply.
Outcome run(const SessionArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec session_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<SessionArgs, &read>,
    .run = &run_as<SessionArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
