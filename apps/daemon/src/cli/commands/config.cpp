// `keshd config`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/config.hpp"

#include <string>

#include "cli/command_spec.hpp"
#include "cli/commands/json_group.hpp"
#include "cli/config_cmd.hpp"
#include "config/daemon_config.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "config";

// Both options on the group itself are global, so they may also follow a subcommand, as in `keshd
// config ls -o table`. That is why read() takes them from the outer reader and not from the
// subcommand's.
Command grammar() {
  return Command(kName, "daemon.toml and team.toml values by dotted key: ls, show, set, rm")
      .with_arg(output_option())
      .with_arg(Arg::option("config").path().global_arg().with_help(
          "Config file path. Defaults to `~/.keshd/daemon.toml`"))
      .with_subcommand(Command("path", "The config file path that would be used"))
      .with_subcommand(Command("ls",
                               "Every scalar value by dotted key (daemon.toml and the team's team.toml). "
                               "Credentials show as \"(set)\"; `show <key>` reads one")
                           .with_alias("list")
                           .with_paragraphs({"Example: keshd config ls -o table"}))
      .with_subcommand(Command("show", "One value by dotted key")
                           .with_alias("get")
                           .with_paragraphs({"Example: keshd config show update.auto"})
                           .with_arg(Arg::positional("key").required_arg()))
      .with_subcommand(
          Command("set",
                  "Set one value by dotted key. Values are parsed as TOML literals; invalid literals "
                  "are written as strings")
              .with_paragraphs({"Example: keshd config set update.auto false"})
              .with_arg(Arg::positional("key").required_arg())
              .with_arg(Arg::positional("value").required_arg()))
      .with_subcommand(Command("rm", "Remove one value by dotted key")
                           .with_alias("unset")
                           .with_paragraphs({"Example: keshd config rm update.channel"})
                           .with_arg(Arg::positional("key").required_arg()));
}

ConfigArgs read(FieldReader& reader) {
  ConfigArgs args{.output = reader.text("output"), .config = reader.optional_path("config")};
  const Matches* sub = reader.subcommand();
  // Without a subcommand the action stays at Path, the first alternative of the variant.
  if (sub == nullptr) return args;
  // Keys and values belong to the subcommand's own matches, so they need a second reader.
  FieldReader f(*sub);
  const std::string& name = sub->name();
  // Only the main names are tested. `list`, `get` and `unset` exist just as aliases in grammar(),
  // so the parser has to report the main name: a literal `get` here would fall through to the
  // unknown branch.
  if (name == "path") {
    args.action = ConfigArgs::Path{};
  } else if (name == "ls") {
    args.action = ConfigArgs::Ls{};
  } else if (name == "show") {
    args.action = ConfigArgs::Show{.key = f.text("key")};
  } else if (name == "set") {
    // The value stays raw text at this stage. `keshd config set update.auto false` gives key
    // "update.auto" and value "false" as a string, not a boolean.
    args.action = ConfigArgs::Set{.key = f.text("key"), .value = f.text("value")};
  } else if (name == "rm") {
    args.action = ConfigArgs::Rm{.key = f.text("key")};
  } else {
    // Reported on the outer reader, and the action keeps its default Path.
    reader.unknown_subcommand(name);
  }
  // Comes after the last read through f, so the outer reader takes over the child in its final
  // state.
  reader.adopt(f);
  return args;
}

Outcome run(const ConfigArgs& args, const CommandContext& context) {
  return config_cmd::run(context.layout, args, context.out);
}

}  // namespace

const CommandSpec config_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<ConfigArgs, &read>,
    .run = &run_as<ConfigArgs, &run>,
    .answers_json = true,
};

}  // namespace keshd::cli::commands
