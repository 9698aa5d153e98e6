#pragma once

// What happens to a command line that did not parse. For the eleven
// JSON-answering groups a usage error becomes one "invalid_arguments"
// envelope on stdout; help, the version and every other command take the
// parser's own text.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/parse_error.hpp"

namespace keshd::cli::app {

// The envelope for a usage error of a JSON-answering group; nothing when the
// parser's own text applies.
std::optional<nlohmann::ordered_json> parse_error_envelope(const ParseError& error,
                                                           const std::vector<std::string>& argv);

// `keshd app show 记账` meant `keshd app show --app 记账`: the corrected
// command line when an unexpected bare word, given as the app's name,
// makes it parse.
std::optional<std::string> name_as_app_flag(const ParseError& error, const std::vector<std::string>& argv);

// Prints what the error calls for and ends the process: 0 for requested help
// and the version, 2 otherwise.
[[noreturn]] void exit_on_parse_error(const ParseError& error, const std::vector<std::string>& argv);

}  // namespace keshd::cli::app
