/*
 * Turns a failed command's error and its causes into the text that `main` writes to stderr.
 */
#include "cli/outcome.hpp"

namespace keshd::cli {

std::string render_error(const CommandError& error) {
  std::string text = "Error: " + error.message + "\n";
  if (error.causes.empty()) return text;
  text += "\nCaused by:\n";
  for (const std::string& cause : error.causes)
    text += "    " + cause + "\n";
  return text;
}

}  // namespace keshd::cli
