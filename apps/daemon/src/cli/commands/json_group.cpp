/*
 * Builds the option and group declarations that several command grammars share, so that an output
 * or workspace option parses the same way in each of them.
 */
#include "cli/commands/json_group.hpp"

namespace keshd::cli::commands {

Arg output_option() {
  return Arg::option("output")
      .with_short('o')
      .global_arg()
      .with_default("json", false)
      .with_help("json (default), table, or file:<path>");
}

Arg workspace_option() {
  return Arg::option("workspace")
      .path()
      .global_arg()
      .with_help("The workspace. Default: the current directory");
}

Command deferred_group(std::string_view name, std::string_view about, std::string_view details,
                       void (*declare)(Command&)) {
  Command group = Command(name, about).with_paragraphs({details}).with_arg(output_option());
  // Stores the function without calling it, so the returned group has its output option but no
  // subcommands yet.
  group.deferred_subcommands = declare;
  return group;
}

}  // namespace keshd::cli::commands
