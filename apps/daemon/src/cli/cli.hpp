#pragma once

// `Cli`: the parsed command line of keshd, holding the chosen top-level
// command with its record. Everything here derives from the command table
// (cli/commands/table.hpp).

#include <any>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.hpp"
#include "cli/command_spec.hpp"
#include "cli/matches.hpp"
#include "cli/outcome.hpp"
#include "cli/parse_error.hpp"

namespace keshd::cli {

class Cli {
 public:
  // The whole command tree of keshd. Builds a fresh tree on every call and
  // cannot fail.
  static Command command();
  // The tree for parsing `args`: the same as `command()` except that groups
  // no argument names keep their subcommands undeclared. Parsing, help and
  // errors only ever look inside the groups the command line names.
  static Command command_for(std::span<const std::string> args);

  // Reads a successful parse into the chosen command's record. Fails only
  // where the tree and the records disagree, or for a command declared
  // without a reader or a handler.
  static std::expected<Cli, ParseError> from_matches(const Matches& matches);

  // Whether the top-level command `word` answers with the JSON result
  // envelope (the eleven agent-facing and operator groups).
  static bool answers_json(std::string_view word);

  // The chosen command's name.
  std::string_view name() const { return spec_->name; }
  // The chosen command's record, when it is a `Record`; null otherwise.
  template <typename Record>
  const Record* record() const {
    return std::any_cast<Record>(&record_);
  }

  // Runs the chosen command's handler.
  Outcome run(const CommandContext& context) const;

 private:
  Cli(const CommandSpec& spec, std::any record) : spec_(&spec), record_(std::move(record)) {}

  const CommandSpec* spec_;
  std::any record_;
};

}  // namespace keshd::cli
