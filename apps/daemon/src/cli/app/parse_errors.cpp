/*
 * Turns a failed command-line parse into output and a process exit. Commands that answer in JSON
 * get an error envelope on stdout holding the parser's message and a suggested next command; for
 * the rest, and for display results, the parser's own text is printed with its own exit status.
 * The suggestion is a corrected command line if adding --app makes the input parse, otherwise a
 * --help call.
 */
#include "cli/app/parse_errors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/app/arguments.hpp"
#include "cli/app/envelope.hpp"
#include "cli/cli.hpp"
#include "cli/commands/app.hpp"
#include "cli/parser.hpp"

namespace keshd::cli::app {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

bool is_blank(std::string_view line) {
  return line.find_first_not_of(kSpace) == std::string_view::npos;
}

std::string_view trimmed(std::string_view line) {
  const std::size_t first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kSpace) - first + 1);
}

// The parser's first message line without "error: ", joined with the next
// line when it introduces a list ("…were not provided:").
std::string message_of(const std::string& text) {
  // Blank lines are dropped here, so lines[1] below is the next line with content, even if the
  // parser put a gap after the heading.
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (!is_blank(line)) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.empty()) return {};
  std::string_view first = lines.front();
  while (first.starts_with("error: "))
    first.remove_prefix(7);
  std::string message(first);
  if (message.ends_with(":") && lines.size() > 1) message += " " + std::string(trimmed(lines[1]));
  return message;
}

// Reads argv[1] unchecked, so argv needs at least two entries; parse_error_envelope ensures this
// before calling.
std::string next_step(const ParseError& error, const std::vector<std::string>& argv) {
  const std::string& word = argv[1];
  if (word == commands::app_command.name) {
    if (auto hint = name_as_app_flag(error, argv); hint) return *hint;
  }
  // An unrecognized subcommand has no help of its own, so that case falls through to the command's
  // help.
  if (argv.size() >= 3 && !argv[2].starts_with("-") &&
      error.kind != ParseErrorKind::kUnrecognizedSubcommand) {
    return "keshd " + word + " " + argv[2] + " --help";
  }
  return "keshd " + word + " --help";
}

}  // namespace

std::optional<std::string> name_as_app_flag(const ParseError& error, const std::vector<std::string>& argv) {
  if (error.kind != ParseErrorKind::kUnknownArgument) return std::nullopt;
  if (!error.offending.empty() && error.offending.starts_with("-")) return std::nullopt;
  // The search skips the program and command names; the min keeps the start within argv when it
  // has fewer than two entries.
  const auto found =
      std::find(argv.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(argv.size())),
                argv.end(), error.offending);
  if (found == argv.end()) return std::nullopt;

  std::vector<std::string> corrected(argv.begin(), found);
  corrected.push_back("--app");
  corrected.insert(corrected.end(), found, argv.end());
  // The hint is offered only if the whole corrected line parses: "keshd app x web" becomes "keshd
  // app x --app web", but a second mistake elsewhere yields nullopt.
  if (!parse(Cli::command(), corrected)) return std::nullopt;

  std::string hint = "keshd";
  for (std::size_t i = 1; i < corrected.size(); ++i)
    hint += " " + shell_word(corrected[i]);
  return hint;
}

std::optional<nlohmann::ordered_json> parse_error_envelope(const ParseError& error,
                                                           const std::vector<std::string>& argv) {
  if (argv.size() < 2 || !Cli::answers_json(argv[1]) || error.is_display()) return std::nullopt;
  return error_envelope("invalid_arguments", message_of(error.text), next_step(error, argv), 2, false);
}

void exit_on_parse_error(const ParseError& error, const std::vector<std::string>& argv) {
  if (auto envelope = parse_error_envelope(error, argv); envelope) {
    // With the replace handler, invalid UTF-8 echoed from the arguments becomes U+FFFD; the
    // default handler would throw.
    std::cout << envelope->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    std::cout.flush();
    std::exit(2);
  }
  std::FILE* stream = error.prints_to_stdout() ? stdout : stderr;
  std::fwrite(error.text.data(), 1, error.text.size(), stream);
  std::fflush(stream);
  std::exit(error.exit_status());
}

}  // namespace keshd::cli::app
