// keshd: the background daemon and its command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app/arguments.hpp"
#include "cli/app/compact_help.hpp"
#include "cli/app/parse_errors.hpp"
#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/parser.hpp"

namespace {

// The agent-facing groups show their details and example below the option
// lists, in both helps.
void compact_json_groups(keshd::cli::Command& root) {
  for (const char* group : keshd::cli::kJsonCommandGroups) {
    keshd::cli::Command* command = root.find_subcommand(group);
    if (command != nullptr) *command = keshd::cli::app::compact_help(std::move(*command));
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace cli = keshd::cli;

  const std::vector<std::string> args =
      cli::app::normalize_app_args(std::vector<std::string>(argv, argv + argc));
  cli::Command root = cli::Cli::command_for(args);
  compact_json_groups(root);

  auto matches = cli::parse(root, args);
  if (!matches) cli::app::exit_on_parse_error(matches.error(), args);
  auto parsed = cli::Cli::from_matches(*matches);
  if (!parsed) cli::app::exit_on_parse_error(parsed.error(), args);

  const cli::Outcome outcome = cli::dispatch(*parsed);
  std::cout.flush();
  if (!outcome) {
    const std::string text = cli::render_error(outcome.error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return *outcome;
}
