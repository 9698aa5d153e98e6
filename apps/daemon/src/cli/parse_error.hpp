#pragma once

// Why a parse did not yield a command to run: a request for help or for the
// version, or a usage error. Each carries the full text to print.

#include <string>

namespace keshd::cli {

enum class ParseErrorKind {
  kDisplayHelp,            // -h, --help or `help`: text on stdout, exit 0
  kDisplayVersion,         // -V, --version: text on stdout, exit 0
  kHelpForMissingCommand,  // a group given nothing at all: its help on stderr, exit 2
  kUnknownArgument,
  kUnrecognizedSubcommand,
  kInvalidValue,
  kMissingValue,
  kWrongValueCount,
  kUnexpectedValue,
  kConflict,
  kUsedTwice,
  kMissingRequired,
  kMissingSubcommand,
  kRecordMismatch,  // the tree and the records disagree
};

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::kUnknownArgument;
  // Everything the standard handling prints: the help or version text, or
  // "error: …", the usage line and the pointer to --help.
  std::string text;
  // For kUnknownArgument: the word that was not expected.
  std::string offending;

  // Help and version requests are not failures of the command line.
  bool is_display() const {
    return kind == ParseErrorKind::kDisplayHelp || kind == ParseErrorKind::kDisplayVersion ||
           kind == ParseErrorKind::kHelpForMissingCommand;
  }
  bool prints_to_stdout() const {
    return kind == ParseErrorKind::kDisplayHelp || kind == ParseErrorKind::kDisplayVersion;
  }
  int exit_status() const { return prints_to_stdout() ? 0 : 2; }
};

}  // namespace keshd::cli
