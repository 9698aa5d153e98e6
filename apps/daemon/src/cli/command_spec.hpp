#pragma once

// How a top-level command of keshd is declared: its name, its grammar, how
// the matches of a parse are read into its record, and its handler. Each
// command defines one `CommandSpec` in its own file under cli/commands/, and
// the table (cli/commands/table.cpp) lists them in help order. The tree, the
// reading of matches and dispatch all derive from that table, so a command
// is named once and nothing joins its parts by string.
//
// A declaration looks like:
//
//   const CommandSpec update_command{
//       .name = kName,
//       .grammar = &grammar,
//       .read = &read_as<Update, &read>,
//       .run = &run_as<Update, &run>,
//   };

#include <any>
#include <iosfwd>
#include <string_view>

#include "cli/command.hpp"
#include "cli/field_reader.hpp"
#include "cli/outcome.hpp"
#include "core/layout.hpp"

namespace keshd::cli {

// What every handler receives besides its record: the daemon home, taken
// from the environment once by `main`, and the standard streams.
struct CommandContext {
  const Layout& layout;
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

struct CommandSpec {
  // The word that names the command on the command line.
  std::string_view name;
  // The command with its arguments and subcommands; a large group leaves its
  // subcommands to `Command::deferred_subcommands`.
  Command (*grammar)() = nullptr;
  // Reads a successful parse of the command into its record. A disagreement
  // between grammar and record stays in the reader as its error.
  std::any (*read)(FieldReader& reader) = nullptr;
  // Runs the command on the record `read` made.
  Outcome (*run)(const std::any& record, const CommandContext& context) = nullptr;
  // Answers with the JSON result envelope: a usage error becomes an
  // "invalid_arguments" envelope, and its help is the compact one.
  bool answers_json = false;
};

// The typed reader of a command, as the table holds it.
template <typename Record, Record (*Read)(FieldReader&)>
std::any read_as(FieldReader& reader) {
  return Read(reader);
}

// The typed handler of a command, as the table holds it. The record always
// comes from the reader of the same declaration, which names the same type.
template <typename Record, Outcome (*Run)(const Record&, const CommandContext&)>
Outcome run_as(const std::any& record, const CommandContext& context) {
  const Record* typed = std::any_cast<Record>(&record);
  if (typed == nullptr)
    return std::unexpected(CommandError{.message = "the command's record is not its own"});
  return Run(*typed, context);
}

}  // namespace keshd::cli
