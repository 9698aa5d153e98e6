#pragma once

// How a command ends: an exit status it chose (0 for success), or an error
// that `main` prints after "Error: " and answers with status 1.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace keshd::cli {

struct CommandError {
  std::string message;
  // The underlying causes, outermost first.
  std::vector<std::string> causes;
};

using Outcome = std::expected<int, CommandError>;

// "Error: <message>" and, when there are causes, a blank line, "Caused by:"
// and each cause indented on its own line.
std::string render_error(const CommandError& error);

// The end of a handler whose work returns no value: status 0, or its error as
// the command's error. The error is a text, or has a `message` and maybe
// `causes` (outermost first).
template <typename Error>
Outcome outcome_of(std::expected<void, Error> result) {
  if (result) return 0;
  Error& error = result.error();
  if constexpr (std::is_convertible_v<Error, std::string>) {
    return std::unexpected(CommandError{.message = std::move(error)});
  } else if constexpr (requires { error.causes; }) {
    return std::unexpected(
        CommandError{.message = std::move(error.message), .causes = std::move(error.causes)});
  } else {
    return std::unexpected(CommandError{.message = std::move(error.message)});
  }
}

}  // namespace keshd::cli
