// `keshd workspace`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/workspace.hpp"

#include <string>

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/commands/not_available.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "workspace";

// Output and workspace are declared once on the group and apply to all subcommands. Of these only
// `mcp` adds an argument, which is why read needs no second reader. A new subcommand needs a
// matching branch in read.
Command grammar() {
  return Command(kName,
                 "This machine's workspaces and their runtimes: status, reload, diagnose, models, MCP tools "
                 "(read-only)")
      .with_paragraphs({kNeedsDaemon})
      .with_arg(output_option())
      .with_arg(workspace_option())
      .with_subcommand(Command("ls", "This agent's workspaces on this machine")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd workspace ls -o table"}))
      .with_subcommand(
          Command("show",
                  "This workspace's runtime: running or not, backend, current model, changes waiting "
                  "to be applied")
              .with_alias("status")
              .with_paragraphs({"Example: keshd workspace show"}))
      .with_subcommand(
          Command("reload",
                  "Apply pending changes (env, skills, providers) by restarting the runtime between turns")
              .with_paragraphs({"Example: keshd workspace reload"}))
      .with_subcommand(
          Command("diagnose", "Why env vars or team settings may not reach this workspace's runtime")
              .with_paragraphs({"Example: keshd workspace diagnose"}))
      .with_subcommand(
          Command("models",
                  "The models this workspace's runtime can use. Pick a model from this, not from memory")
              .with_paragraphs({"Example: keshd workspace models"}))
      .with_subcommand(Command("mcp", "This workspace's MCP servers and their tools (read-only)")
                           .with_paragraphs({"Example: keshd workspace mcp --refresh"})
                           .with_arg(Arg::flag("refresh").with_help(
                               "Probe the servers again instead of the cached answer")));
}

// Takes the group's options first, then picks the action by the subcommand's name. `keshd
// workspace mcp --refresh` gives Mcp with refresh = true, and without the flag refresh = false. An
// omitted workspace stays unset and is not replaced by a default here.
WorkspaceArgs read(FieldReader& reader) {
  WorkspaceArgs args{.output = reader.text("output"), .workspace = reader.optional_path("workspace")};
  const Matches* sub = reader.subcommand();
  // Output and workspace are already filled at this point; only the action is left as
  // default-constructed.
  if (sub == nullptr) return args;
  const std::string& name = sub->name();
  // The aliases `list` and `status` are not tested, so name() must return `ls` and `show` for
  // them; otherwise they would fall through to the unknown branch.
  if (name == "ls") {
    args.action = WorkspaceArgs::Ls{};
  } else if (name == "show") {
    args.action = WorkspaceArgs::Show{};
  } else if (name == "reload") {
    args.action = WorkspaceArgs::Reload{};
  } else if (name == "diagnose") {
    args.action = WorkspaceArgs::Diagnose{};
  } else if (name == "models") {
    args.action = WorkspaceArgs::Models{};
  } else if (name == "mcp") {
    // Read straight from the subcommand's matches, so there is no nested reader to hand back with
    // adopt as the other groups do.
    args.action = WorkspaceArgs::Mcp{.refresh = sub->flag("refresh")};
  } else {
    reader.unknown_subcommand(name);
  }
  return args;
}

// Answers for the group as a whole: `reload` restarts nothing and `mcp --refresh` probes nothing
// from here, and the workspace is not used.
Outcome run(const WorkspaceArgs& args, const CommandContext& context) {
  return group_not_available(kName, args.output, context.out);
}

}  // namespace

// The header's extern declaration gives this const object external linkage, which the command
// table needs to take its address. Both adapters name WorkspaceArgs, so that run gets the type
// that read builds.
const CommandSpec workspace_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<WorkspaceArgs, &read>,
    .run = &run_as<WorkspaceArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
