/*
 * Builds two forms of the same refusal: an Outcome holding a CommandError, with nothing written,
 * or an envelope written to `out`, with the exit code from emit as the Outcome's value.
 */
#include "cli/commands/not_available.hpp"

#include <cstdint>
#include <optional>
#include <ostream>

#include <nlohmann/json.hpp>

#include "cli/app/emit.hpp"
#include "cli/app/envelope.hpp"

namespace keshd::cli::commands {

Outcome not_available(std::string_view command) {
  return std::unexpected(CommandError{.message = std::string(command) + " is not available yet"});
}

Outcome group_not_available(std::string_view group, const std::string& output, std::ostream& out) {
  const std::int32_t exit = app::emit(
      output,
      app::error_envelope("daemon_unavailable", "keshd " + std::string(group) + " is not available yet",
                          std::nullopt, 7, false),
      out);
  // The exit code waits in a variable so that the stream can be flushed before returning.
  out.flush();
  return exit;
}

}  // namespace keshd::cli::commands
