// keshd: the background daemon and its command line.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/app/arguments.hpp"
#include "cli/app/parse_errors.hpp"
#include "cli/cli.hpp"
#include "cli/parser.hpp"
#include "core/layout.hpp"

int main(int argc, char** argv) {
  namespace cli = keshd::cli;

  const std::vector<std::string> args =
      cli::app::normalize_app_args(std::vector<std::string>(argv, argv + argc));
  auto matches = cli::parse(cli::Cli::command_for(args), args);
  // The next statement dereferences `matches`, so this call must not return; the same goes for the
  // check on `parsed` below.
  if (!matches) cli::app::exit_on_parse_error(matches.error(), args);
  auto parsed = cli::Cli::from_matches(*matches);
  if (!parsed) cli::app::exit_on_parse_error(parsed.error(), args);

  // The home is read from the environment once, here; every command gets it.
  const keshd::Layout layout = keshd::Layout::from_env();
  const cli::CommandContext context{.layout = layout, .in = std::cin, .out = std::cout, .err = std::cerr};
  const cli::Outcome outcome = parsed->run(context);
  // Flushed before the error is written to stderr, so that on a shared terminal the command's
  // output comes out ahead of its error.
  std::cout.flush();
  if (!outcome) {
    const std::string text = cli::render_error(outcome.error());
    // Written by length, so a NUL inside a message does not cut it short.
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  return *outcome;
}
