// The dispatch entries of `start`, `stop` and `status`: each runs its part of
// this module, and an error becomes the "Error: " line with exit status 1.
#include "cli/dispatch.hpp"
#include "core/layout.hpp"
#include "daemon/start.hpp"
#include "daemon/status.hpp"
#include "daemon/stop.hpp"

namespace keshd::cli {
namespace {

Outcome finish(std::expected<void, keshd::daemon::ProcessError> result) {
  if (!result) {
    return std::unexpected(CommandError{.message = std::move(result.error().message),
                                        .causes = std::move(result.error().causes)});
  }
  return 0;
}

}  // namespace

Outcome run_start(const commands::Start& command) {
  return finish(keshd::daemon::start_daemon(Layout::from_env(), command.config));
}
Outcome run_stop(const commands::Stop&) {
  return finish(keshd::daemon::run_stop(Layout::from_env()));
}
Outcome run_status(const commands::Status&) {
  return finish(keshd::daemon::run_status(Layout::from_env()));
}

}  // namespace keshd::cli
