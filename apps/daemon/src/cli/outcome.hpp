#pragma once

// How a command ends: an exit status it chose (0 for success), or an error
// that `main` prints after "Error: " and answers with status 1.

#include <expected>
#include <string>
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

}  // namespace keshd::cli
