// `keshd member`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/member.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

// One spelling serves the grammar, the spec name that find_command compares, and the reply that
// run builds, so the three cannot drift apart.
constexpr std::string_view kName = "member";

// The argument names given here are the keys that read looks up, so a rename has to be made in
// both places. The `ls` example puts `-o` after the subcommand although output_option() sits on
// the group; read accordingly takes `output` from the outer reader.
Command grammar() {
  return Command(kName, "The team's people and agents, by id or name")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_subcommand(
          Command("ls", "The team's people and agents: id, kind, name, roles, status")
              .with_alias("list")
              .with_paragraphs({"Example: keshd member ls --kind agent -o table"})
              .with_arg(Arg::option("kind").with_help("member or agent"))
              .with_arg(Arg::option("name").with_help("Only names containing this (case-insensitive)")))
      .with_subcommand(
          Command("show",
                  "One person or agent, by id or name (an ambiguous name lists the candidates and "
                  "exits 5)")
              .with_paragraphs({"Example: keshd member show vu"})
              .with_arg(Arg::positional("who").required_arg()))
      .with_subcommand(Command("whoami", "The agent this daemon acts as")
                           .with_paragraphs({"Example: keshd member whoami"}));
}

MemberArgs read(FieldReader& reader) {
  MemberArgs args{.output = reader.text("output")};
  const Matches* sub = reader.subcommand();
  // With no subcommand the action keeps the variant's first alternative, Ls, with kind and name
  // both unset.
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  // Only own names are tested: the alias `list` has no branch, so sub->name() has to yield `ls`
  // for it too.
  if (sub->name() == "ls") {
    args.action = MemberArgs::Ls{.kind = f.optional_text("kind"), .name = f.optional_text("name")};
  } else if (sub->name() == "show") {
    args.action = MemberArgs::Show{.who = f.text("who")};
  } else if (sub->name() == "whoami") {
    args.action = MemberArgs::Whoami{};
  } else {
    // Catches a subcommand that was added to the grammar without a branch here.
    reader.unknown_subcommand(sub->name());
  }
  reader.adopt(f);
  return args;
}

Outcome run(const MemberArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec member_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<MemberArgs, &read>,
    .run = &run_as<MemberArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
