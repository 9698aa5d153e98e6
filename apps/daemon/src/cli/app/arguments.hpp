#pragma once

// Rewriting of the argument list before parsing, and shell quoting of words
// in the hints the app command prints.

#include <string>
#include <string_view>
#include <vector>

namespace keshd::cli::app {

// Moves an app selector given before the subcommand word behind it:
// `keshd app --app 记账 show` becomes `keshd app show --app 记账`. Lists that
// do not start with `keshd app`, or hold no selector before a subcommand
// word, come back unchanged. Never fails.
std::vector<std::string> normalize_app_args(std::vector<std::string> argv);

// The word as a POSIX shell reads it back as one word: unchanged when that
// is safe, else in single quotes.
std::string shell_word(std::string_view word);

}  // namespace keshd::cli::app
