/*
 * Generates usage lines and help pages from the command tree. render_help works on a chain from
 * the root to the described command: applicable_args gathers the arguments, small helpers turn
 * them into rows of left text and help, and render_section aligns the rows. The chain must hold at
 * least one command, since its last element is read without a check. Returned argument pointers
 * point into the tree, so it must stay alive and unchanged while they are used.
 */
#include "cli/help.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

namespace keshd::cli {
namespace {

constexpr std::string_view kHelpSubcommandAbout = "Show this help, or the help of the given subcommand(s)";

struct Entry {
  std::string left;
  std::string help;
};

// The visible arguments that apply to the last command of the chain: its
// own, then the globals declared above it.
std::vector<const Arg*> applicable_args(const CommandChain& chain) {
  std::vector<const Arg*> args;
  for (const Arg& arg : chain.back()->args) {
    if (!arg.hidden) args.push_back(&arg);
  }
  // Walks the ancestors from the nearest up to the root. With three commands, level starts at 2
  // and the body sees 1 and then 0; with only the root, the body never runs.
  for (std::size_t level = chain.size() - 1; level-- > 0;) {
    for (const Arg& arg : chain[level]->args) {
      if (arg.global && !arg.hidden) args.push_back(&arg);
    }
  }
  return args;
}

std::string option_left(const Arg& arg) {
  // Four spaces stand in for "-x, ", so long names line up whether or not there is a short one.
  std::string left = arg.short_name ? std::string("-") + *arg.short_name + ", " : std::string("    ");
  left += arg_display(arg);
  return left;
}

std::string positional_left(const Arg& arg) {
  const std::string name = arg.shown_value_names().front();
  std::string left = arg.required ? "<" + name + ">" : "[" + name + "]";
  if (arg.multiple) left += "...";
  return left;
}

std::string arg_help(const Arg& arg) {
  std::string text(arg.help);
  // Puts a space before the addition only when there is text already, so an argument without help
  // does not start with a blank.
  auto append = [&text](const std::string& more) { text += text.empty() ? more : " " + more; };
  if (arg.kind == ValueKind::kChoice) {
    std::string listed;
    for (std::string_view choice : arg.choices) {
      if (!listed.empty()) listed += ", ";
      listed += choice;
    }
    append("[possible values: " + listed + "]");
  }
  if (arg.default_value && arg.show_default) append("[default: " + std::string(*arg.default_value) + "]");
  return text;
}

void render_section(std::string& out, std::string_view title, const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  std::size_t width = 0;
  for (const Entry& entry : entries)
    width = std::max(width, entry.left.size());
  out += "\n";
  out += title;
  out += ":\n";
  for (const Entry& entry : entries) {
    out += "  " + entry.left;
    // Pads to the widest entry plus two spaces: with a width of 10, an entry of 6 gets 10 - 6 + 2
    // = 6 spaces. Lengths are counted in bytes.
    if (!entry.help.empty()) out += std::string(width - entry.left.size() + 2, ' ') + entry.help;
    out += "\n";
  }
}

}  // namespace

std::string command_path(const CommandChain& chain) {
  std::string path;
  for (const Command* command : chain) {
    if (!path.empty()) path += " ";
    path += std::string(command->name);
  }
  return path;
}

std::string usage_line(const CommandChain& chain) {
  std::string usage = command_path(chain);
  const std::vector<const Arg*> args = applicable_args(chain);
  // Only declared arguments count here. The built-in help and version rows do not bring up
  // [OPTIONS] by themselves, although the help page lists them.
  bool optional_options = false;
  for (const Arg* arg : args) {
    if (!arg->is_positional() && !arg->required) optional_options = true;
  }
  if (optional_options) usage += " [OPTIONS]";
  for (const Arg* arg : args) {
    if (!arg->is_positional() && arg->required) usage += " " + arg_display(*arg);
  }
  // Positionals come in a later pass so that they follow the required options, whatever order they
  // were declared in.
  for (const Arg* arg : args) {
    if (arg->is_positional()) usage += " " + positional_left(*arg);
  }
  if (chain.back()->has_subcommands()) usage += " <COMMAND>";
  return usage;
}

std::string render_help(const CommandChain& chain, HelpForm form) {
  const Command& command = *chain.back();
  std::string out =
      form == HelpForm::kLong && !command.paragraphs_below ? command.long_about() : std::string();
  // The short form, a command with paragraphs_below set and an empty long description all end up
  // with the one-line description.
  if (out.empty()) out = command.about;
  out += "\n\nUsage: " + usage_line(chain) + "\n";

  std::vector<Entry> commands;
  for (const Command& sub : command.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  // The help subcommand is not in the tree's list, so its row is added by hand after the visible
  // ones.
  if (command.has_subcommands()) commands.push_back({"help", std::string(kHelpSubcommandAbout)});
  render_section(out, "Commands", commands);

  std::vector<Entry> positionals;
  std::vector<Entry> options;
  for (const Arg* arg : applicable_args(chain)) {
    if (arg->is_positional()) {
      positionals.push_back({positional_left(*arg), arg_help(*arg)});
    } else {
      options.push_back({option_left(*arg), arg_help(*arg)});
    }
  }
  // Added after the declared options so that help and version close the list. The Options section
  // is therefore never empty, while the other sections vanish when they have no rows.
  options.push_back({"-h, --help", "Print help"});
  if (command.version) options.push_back({"-V, --version", "Print version"});
  render_section(out, "Arguments", positionals);
  render_section(out, "Options", options);

  if (const std::string after = command.after_help(); !after.empty()) out += "\n" + after + "\n";
  return out;
}

std::string render_version(const Command& root) {
  return std::string(root.name) + " " + root.version.value_or("") + "\n";
}

}  // namespace keshd::cli
