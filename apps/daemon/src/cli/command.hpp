#pragma once

// The declarative command tree of keshd: names, descriptions and arguments
// with their properties. Nothing runs while a tree is built; the parser and
// the help printer read it.
//
// Every keshd run builds the tree, so it is kept cheap: names and texts are
// views of string literals, never copies.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keshd::cli {

// What a value on the command line must look like.
enum class ValueKind {
  kFlag,    // present or absent, no value
  kText,    // any text
  kPath,    // a file-system path, used as written; never empty
  kU16,     // unsigned 16-bit decimal
  kU32,     // unsigned 32-bit decimal
  kU64,     // unsigned 64-bit decimal
  kI64,     // signed 64-bit decimal
  kChoice,  // one of a fixed set of words
};

struct Arg {
  // Identifier: the record field the value lands in (`print_only`).
  std::string_view id;
  // Long name without dashes (`print-only`); empty for a positional.
  std::string long_name;
  std::optional<char> short_name;
  // Second long names accepted but never shown (`oss-secret`).
  std::vector<std::string_view> hidden_long_aliases;
  // Names of the values in help and usage; empty means the identifier in
  // upper case (`<CONFIG_FILE>`).
  std::vector<std::string_view> value_names;
  ValueKind kind = ValueKind::kText;
  // Words a kChoice value may take: the listed ones, then hidden ones.
  std::vector<std::string_view> choices;
  std::vector<std::string_view> hidden_choices;
  std::string_view help;
  std::optional<std::string_view> default_value;
  bool show_default = true;
  bool required = false;
  // Accepted on the declaring command and every command below it.
  bool global = false;
  bool hidden = false;
  // An option that may be given again (each use adds values), or a
  // positional that takes one or more values.
  bool multiple = false;
  // Values per use of an option; positionals always take one per word.
  std::size_t min_values = 1;
  std::size_t max_values = 1;
  // From the first word this command does not know, every word is a value
  // of this positional (git's own ssh arguments).
  bool trailing = false;
  std::vector<std::string_view> conflicts_with;
  std::vector<std::string_view> requires_args;
  // Required unless this other argument is given.
  std::optional<std::string_view> required_unless;
  // Arguments sharing a group name exclude each other.
  std::optional<std::string_view> exclusive_group;

  static Arg flag(std::string_view id);
  static Arg option(std::string_view id);
  static Arg positional(std::string_view id);

  bool is_positional() const { return long_name.empty() && !short_name; }
  bool takes_value() const { return kind != ValueKind::kFlag; }
  // The names shown for the values, one per value.
  std::vector<std::string> shown_value_names() const;

  // Fluent setters keep the tree declarations readable as data.
  Arg&& with_long(std::string_view name) &&;
  Arg&& with_short(char c) &&;
  Arg&& with_hidden_alias(std::string_view name) &&;
  Arg&& with_value_name(std::string_view name) &&;
  Arg&& with_value_names(std::vector<std::string_view> names, std::size_t min, std::size_t max) &&;
  Arg&& with_help(std::string_view text) &&;
  Arg&& with_default(std::string_view value, bool shown) &&;
  Arg&& path() &&;
  Arg&& u16() &&;
  Arg&& u32() &&;
  Arg&& u64() &&;
  Arg&& i64() &&;
  Arg&& one_of(std::vector<std::string_view> listed, std::vector<std::string_view> hidden) &&;
  Arg&& required_arg() &&;
  Arg&& global_arg() &&;
  Arg&& hidden_arg() &&;
  Arg&& repeatable() &&;
  Arg&& trailing_values() &&;
  Arg&& conflicts(std::string_view other_id) &&;
  Arg&& needs(std::string_view other_id) &&;
  Arg&& required_unless_given(std::string_view other_id) &&;
  Arg&& in_group(std::string_view group) &&;
};

struct Command {
  std::string_view name;
  // Second names accepted but not listed in help (`list` for `ls`).
  std::vector<std::string_view> aliases;
  bool hidden = false;
  // One-line description, shown in lists and by -h.
  std::string_view about;
  // The further paragraphs of the long description (details, an example).
  std::vector<std::string_view> paragraphs;
  // The paragraphs follow the argument lists in both helps instead of
  // opening the long help (the compact help of the agent-facing groups).
  bool paragraphs_below = false;
  // Only the root has a version.
  std::optional<std::string> version;
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  // A large group may leave its subcommands to be declared when the command
  // line names it (see `Cli::command_for`), so a one-shot `keshd status`
  // does not build the whole `app` tree.
  void (*deferred_subcommands)(Command&) = nullptr;

  Command() = default;
  Command(std::string_view name, std::string_view about);

  Command&& with_paragraphs(std::vector<std::string_view> more) &&;
  Command&& with_alias(std::string_view alias) &&;
  Command&& hidden_command() &&;
  Command&& with_arg(Arg arg) &&;
  Command&& with_args(std::vector<Arg> more) &&;
  Command&& with_subcommand(Command sub) &&;

  // What --help opens with: the one-liner, a full stop, then each paragraph
  // after a blank line. Empty when there is no long description.
  std::string long_about() const;
  // What both helps show after the argument lists; empty when nothing.
  std::string after_help() const;

  // Runs the deferred declaration, once.
  void declare_deferred();

  bool has_subcommands() const { return !subcommands.empty() || deferred_subcommands != nullptr; }
  // By name or alias.
  const Command* find_subcommand(std::string_view word) const;
  Command* find_subcommand(std::string_view word);
  const Arg* find_arg(std::string_view id) const;
};

// How an argument is written in help lists, usage lines and error texts:
// `--output <OUTPUT>`, `--force`, `<PLATFORM>`, `<QUERY>...`.
std::string arg_display(const Arg& arg);

}  // namespace keshd::cli
