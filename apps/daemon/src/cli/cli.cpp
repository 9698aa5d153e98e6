#include "cli/cli.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cli/app/compact_help.hpp"
#include "cli/commands/table.hpp"
#include "cli/field_reader.hpp"
#include "quorval/types/version.hpp"

namespace keshd::cli {
namespace {

Command top_level() {
  Command root("keshd", "KESH Agent Multiplexer Daemon");
  root.version = std::string(quorval::types::kVersion);
  const auto table = command_table();
  // Built in place: an initializer list would copy every subtree.
  root.subcommands.reserve(table.size());
  for (const CommandSpec* spec : table)
    root.subcommands.push_back(spec->grammar());
  return root;
}

// The groups that answer with the JSON envelope show their details and
// example below the option lists, in both helps. Runs once the group's
// subcommands are declared, so they are compacted too.
void compact_json_groups(Command& root) {
  for (const CommandSpec* spec : command_table()) {
    if (!spec->answers_json) continue;
    Command* command = root.find_subcommand(spec->name);
    if (command != nullptr) *command = app::compact_help(std::move(*command));
  }
}

}  // namespace

Command Cli::command() {
  Command root = top_level();
  for (Command& sub : root.subcommands)
    sub.declare_deferred();
  compact_json_groups(root);
  return root;
}

Command Cli::command_for(std::span<const std::string> args) {
  Command root = top_level();
  for (Command& sub : root.subcommands) {
    const auto named = [&sub](const std::string& arg) {
      return arg == sub.name || std::ranges::find(sub.aliases, arg) != sub.aliases.end();
    };
    if (std::ranges::any_of(args, named)) sub.declare_deferred();
  }
  compact_json_groups(root);
  return root;
}

std::expected<Cli, ParseError> Cli::from_matches(const Matches& matches) {
  FieldReader reader(matches);
  const Matches* top = reader.subcommand();
  if (top == nullptr) return std::unexpected(*reader.error());
  // A command without a reader or a handler cannot run: it is as unknown as
  // one the table does not hold.
  const CommandSpec* spec = find_command(top->name());
  if (spec == nullptr || spec->read == nullptr || spec->run == nullptr) {
    reader.unknown_subcommand(top->name());
    return std::unexpected(*reader.error());
  }
  FieldReader fields(*top);
  std::any record = spec->read(fields);
  reader.adopt(fields);
  if (reader.error()) return std::unexpected(*reader.error());
  return Cli(*spec, std::move(record));
}

bool Cli::answers_json(std::string_view word) {
  const CommandSpec* spec = find_command(word);
  return spec != nullptr && spec->answers_json;
}

Outcome Cli::run(const CommandContext& context) const {
  return spec_->run(record_, context);
}

}  // namespace keshd::cli
