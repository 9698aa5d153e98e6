// The dispatch entries of `start`, `stop` and `status`: each runs its part of
// this module, and an error becomes the "Error: " line with exit status 1.
#include "cli/dispatch.hpp"
#include "cli/process/start.hpp"
#include "cli/process/status.hpp"
#include "cli/process/stop.hpp"

namespace keshd::cli {
namespace {

Outcome finish(std::expected<void, process::ProcessError> result) {
  if (!result) {
    return std::unexpected(CommandError{.message = std::move(result.error().message),
                                        .causes = std::move(result.error().causes)});
  }
  return 0;
}

}  // namespace

Outcome run_start(const commands::Start& command) {
  return finish(process::start_daemon(command.config));
}
Outcome run_stop(const commands::Stop&) {
  return finish(process::run_stop());
}
Outcome run_status(const commands::Status&) {
  return finish(process::run_status());
}

}  // namespace keshd::cli
