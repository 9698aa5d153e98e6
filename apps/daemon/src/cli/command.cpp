/*
 * Builds and queries the data that describes keshd's commands and arguments. A factory creates an
 * Arg as flag, option or positional, chained setters refine it, and Command setters nest the
 * results into a tree. Afterwards the tree is looked up by word or id and turned into help text;
 * declare_deferred is the step that fills in postponed subcommands. Ids, names and texts are
 * mostly kept as views, so whatever is passed in must outlive the tree, as string literals do.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace keshd::cli {
namespace {

// `print_only` is written `--print-only`.
std::string hyphenated(std::string_view id) {
  // The dashes need an edited copy, which is why Arg::long_name is an owned string while the id
  // stays a view.
  std::string name(id);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// ... and shown as `<PRINT_ONLY>`.
std::string upper(std::string_view id) {
  std::string name(id);
  for (char& c : name)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

Arg Arg::flag(std::string_view id) {
  Arg arg;
  arg.id = id;
  arg.long_name = hyphenated(id);
  arg.kind = ValueKind::kFlag;
  // Arg defaults to one value per use; a flag takes none, so both bounds go to zero along with the
  // kind.
  arg.min_values = 0;
  arg.max_values = 0;
  return arg;
}

// Keeps the Arg defaults: any text, exactly one value per use, not required.
Arg Arg::option(std::string_view id) {
  Arg arg;
  arg.id = id;
  arg.long_name = hyphenated(id);
  return arg;
}

// What makes it positional is the absence of a long and a short name. Calling with_long or
// with_short on it later would turn it into an option.
Arg Arg::positional(std::string_view id) {
  Arg arg;
  arg.id = id;
  return arg;
}

// A flag without value names gives an empty list. A positional from the factory gives at least its
// upper-case id, which arg_display relies on when it takes the first name.
std::vector<std::string> Arg::shown_value_names() const {
  std::vector<std::string> names;
  if (!value_names.empty()) {
    for (std::string_view name : value_names)
      names.emplace_back(name);
  } else if (takes_value()) {
    names.push_back(upper(id));
  }
  return names;
}

// Like the other setters, this works on a temporary and returns a reference to that same object.
// The chain must end in an Arg value within the same expression; a reference kept beyond it would
// dangle.
Arg&& Arg::with_long(std::string_view name) && {
  long_name = std::string(name);
  return std::move(*this);
}

Arg&& Arg::with_short(char c) && {
  short_name = c;
  return std::move(*this);
}

Arg&& Arg::with_hidden_alias(std::string_view name) && {
  hidden_long_aliases.push_back(name);
  return std::move(*this);
}

Arg&& Arg::with_value_name(std::string_view name) && {
  value_names = {name};
  return std::move(*this);
}

// There may be more names than min: arg_display shows the names from position min on as optional.
Arg&& Arg::with_value_names(std::vector<std::string_view> names, std::size_t min, std::size_t max) && {
  value_names = std::move(names);
  min_values = min;
  max_values = max;
  return std::move(*this);
}

Arg&& Arg::with_help(std::string_view text) && {
  help = text;
  return std::move(*this);
}

Arg&& Arg::with_default(std::string_view value, bool shown) && {
  default_value = value;
  show_default = shown;
  return std::move(*this);
}

// The type setters share one field, so with several in a chain the last one decides.
Arg&& Arg::path() && {
  kind = ValueKind::kPath;
  return std::move(*this);
}

Arg&& Arg::u16() && {
  kind = ValueKind::kU16;
  return std::move(*this);
}

Arg&& Arg::u32() && {
  kind = ValueKind::kU32;
  return std::move(*this);
}

Arg&& Arg::u64() && {
  kind = ValueKind::kU64;
  return std::move(*this);
}

Arg&& Arg::i64() && {
  kind = ValueKind::kI64;
  return std::move(*this);
}

Arg&& Arg::one_of(std::vector<std::string_view> listed, std::vector<std::string_view> hidden) && {
  kind = ValueKind::kChoice;
  choices = std::move(listed);
  hidden_choices = std::move(hidden);
  return std::move(*this);
}

Arg&& Arg::required_arg() && {
  required = true;
  return std::move(*this);
}

Arg&& Arg::global_arg() && {
  global = true;
  return std::move(*this);
}

Arg&& Arg::hidden_arg() && {
  hidden = true;
  return std::move(*this);
}

Arg&& Arg::repeatable() && {
  multiple = true;
  return std::move(*this);
}

// A trailing positional collects many words, so it is marked multiple too; that also gives it the
// "..." in arg_display.
Arg&& Arg::trailing_values() && {
  trailing = true;
  multiple = true;
  return std::move(*this);
}

// Conflicts and needs add to a list and can be chained for several ids, whereas
// required_unless_given and in_group hold one value that a later call replaces.
Arg&& Arg::conflicts(std::string_view other_id) && {
  conflicts_with.push_back(other_id);
  return std::move(*this);
}

Arg&& Arg::needs(std::string_view other_id) && {
  requires_args.push_back(other_id);
  return std::move(*this);
}

Arg&& Arg::required_unless_given(std::string_view other_id) && {
  required_unless = other_id;
  return std::move(*this);
}

Arg&& Arg::in_group(std::string_view group) && {
  exclusive_group = group;
  return std::move(*this);
}

Command::Command(std::string_view name_, std::string_view about_) : name(name_), about(about_) {}

Command&& Command::with_paragraphs(std::vector<std::string_view> more) && {
  paragraphs = std::move(more);
  return std::move(*this);
}

Command&& Command::with_alias(std::string_view alias) && {
  aliases.push_back(alias);
  return std::move(*this);
}

Command&& Command::hidden_command() && {
  hidden = true;
  return std::move(*this);
}

Command&& Command::with_arg(Arg arg) && {
  args.push_back(std::move(arg));
  return std::move(*this);
}

Command&& Command::with_args(std::vector<Arg> more) && {
  for (Arg& arg : more)
    args.push_back(std::move(arg));
  return std::move(*this);
}

Command&& Command::with_subcommand(Command sub) && {
  subcommands.push_back(std::move(sub));
  return std::move(*this);
}

// The full stop is added here, so the one-liner must not end in one. An about of "Stop it" with
// paragraphs "A" and "B" gives "Stop it.\n\nA\n\nB".
std::string Command::long_about() const {
  if (paragraphs.empty()) return {};
  std::string text(about);
  text += ".";
  for (std::string_view paragraph : paragraphs) {
    text += "\n\n";
    text += paragraph;
  }
  return text;
}

std::string Command::after_help() const {
  if (!paragraphs_below) return {};
  std::string text;
  for (std::string_view paragraph : paragraphs) {
    if (!text.empty()) text += "\n\n";
    text += paragraph;
  }
  return text;
}

void Command::declare_deferred() {
  if (deferred_subcommands == nullptr) return;
  // The pointer is cleared before the call, so a second declare_deferred does nothing and cannot
  // add the subcommands twice.
  auto declare = std::exchange(deferred_subcommands, nullptr);
  declare(*this);
}

// The first subcommand in declaration order that matches by name or alias wins. The pointer refers
// into the subcommands vector, so adding a subcommand can invalidate it.
const Command* Command::find_subcommand(std::string_view word) const {
  for (const Command& sub : subcommands) {
    if (sub.name == word) return &sub;
    if (std::find(sub.aliases.begin(), sub.aliases.end(), word) != sub.aliases.end()) return &sub;
  }
  return nullptr;
}

Command* Command::find_subcommand(std::string_view word) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is valid because this object is not const here.
  return const_cast<Command*>(std::as_const(*this).find_subcommand(word));
}

// Matches the id, not the long name: "config_file" is found, "config-file" is not. Arguments
// declared on a parent command are not searched.
const Arg* Command::find_arg(std::string_view id) const {
  for (const Arg& arg : args) {
    if (arg.id == id) return &arg;
  }
  return nullptr;
}

std::string arg_display(const Arg& arg) {
  const std::vector<std::string> names = arg.shown_value_names();
  if (arg.is_positional()) {
    std::string text = "<" + names.front() + ">";
    if (arg.multiple) text += "...";
    return text;
  }
  // Reading short_name is valid here: an argument with neither a long nor a short name is
  // positional and has already returned.
  std::string text = arg.long_name.empty() ? std::string("-") + *arg.short_name : "--" + arg.long_name;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With names A and B and min_values 1, position 0 prints as " <A>" and position 1 as " [B]".
    const bool optional_value = i >= arg.min_values;
    text += optional_value ? " [" + names[i] + "]" : " <" + names[i] + ">";
  }
  return text;
}

}  // namespace keshd::cli
