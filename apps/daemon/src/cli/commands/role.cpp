// `keshd role`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/role.hpp"

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "role";

// `set` requires both the slug and `--file`, and `rm` requires the slug, so read can fetch them as
// plain text; the workspace may be left out and is read as optional.
Command grammar() {
  return Command(kName, "This workspace's agent roles: ls, set (create or replace from a ROLE.md), rm")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_arg(workspace_option())
      .with_subcommand(
          Command("ls", "This workspace's roles").with_paragraphs({"Example: keshd role ls -o table"}))
      .with_subcommand(
          Command("set", "Create or replace a role from a ROLE.md file")
              .with_alias("put")
              .with_paragraphs(
                  {"The file: frontmatter with `name` and `description`, then sections `## Role`, `## "
                   "When to use`, `## Working style`, and optionally `## Available role skills`. "
                   "Write it anywhere (e.g. /tmp/ROLE.md), then set it. `keshd role ls` shows "
                   "existing ones to start from.",
                   "Example: keshd role set code-reviewer --file /tmp/ROLE.md"})
              .with_arg(Arg::positional("slug").required_arg().with_help(
                  "Role identifier: lowercase letters, digits, hyphens"))
              .with_arg(Arg::option("file").required_arg().with_help("The ROLE.md (`-` for stdin)")))
      .with_subcommand(Command("rm", "Delete a role")
                           .with_paragraphs({"Example: keshd role rm code-reviewer"})
                           .with_arg(Arg::positional("slug").required_arg()));
}

// Reads on two levels: output and workspace belong to the group and come from `reader`, slug and
// file belong to the subcommand and come from `f`. `keshd role set code-reviewer --file
// /tmp/ROLE.md` gives Set with slug `code-reviewer` and file `/tmp/ROLE.md`.
RoleArgs read(FieldReader& reader) {
  RoleArgs args{.output = reader.text("output"), .workspace = reader.optional_path("workspace")};
  const Matches* sub = reader.subcommand();
  if (sub == nullptr) return args;
  FieldReader f(*sub);
  if (sub->name() == "ls") {
    args.action = RoleArgs::Ls{};
  } else if (sub->name() == "set") {
    // The file stays text, not a path, since `-` is also accepted and means stdin; it is not
    // opened here. The alias `put` has no branch, so name() must give `set` for it.
    args.action = RoleArgs::Set{.slug = f.text("slug"), .file = f.text("file")};
  } else if (sub->name() == "rm") {
    args.action = RoleArgs::Rm{.slug = f.text("slug")};
  } else {
    reader.unknown_subcommand(sub->name());
  }
  // Comes after the branches, so that `f` is handed over with its fields already read.
  reader.adopt(f);
  return args;
}

// The action is not looked at: `ls`, `set` and `rm` all get the reply `keshd role is not available
// yet`, and no role is changed.
Outcome run(const RoleArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

const CommandSpec role_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<RoleArgs, &read>,
    .run = &run_as<RoleArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
