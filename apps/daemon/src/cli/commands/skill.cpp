// `keshd skill`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/skill.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"
#include "cli/skill/grammar.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "skill";

// Only the name, the help texts and a pointer to the declaring function are given here; the
// arguments of `create` or `update` are therefore to be looked up in the skill grammar.
Command grammar() {
  return deferred_group(kName, "Personal skills (~/.agents/skills) and installed team Skill drafts",
                        "Same JSON contract as `keshd app`. A skill is a folder: write it, then "
                        "`create`/`update --from-dir`. Needs `keshd start` running.",
                        &skill::declare_subcommands);
}

// Uses the same template as the session group, whose record has the same two fields, output and
// action.
SkillArgs read(FieldReader& reader) {
  return read_self_declared_group<SkillArgs>(reader);
}

// Every skill subcommand ends in the same envelope, so no skill folder is read or written from
// here.
Outcome run(const SkillArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec skill_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<SkillArgs, &read>,
    .run = &run_as<SkillArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
