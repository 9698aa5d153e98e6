/*
 * Runs the service module's install or removal, prints a line on success, and converts the result
 * into the dispatcher's outcome. Errors pass through `install` and `uninstall` unchanged and reach
 * `finish` last.
 */
#include "cli/service.hpp"

#include <iostream>

#include "cli/dispatch.hpp"

#include "core/layout.hpp"
#include "daemon/service.hpp"

namespace keshd::cli::service {

std::expected<void, platform::ServiceError> install() {
  auto installed = keshd::daemon::service::install_service(Layout::from_env());
  // Returning here passes the error on and skips the success line below, so that line is printed
  // just for a completed install.
  if (!installed) return installed;
  std::cout << "keshd service installed and started\n" << std::flush;
  return {};
}

std::expected<void, platform::ServiceError> uninstall() {
  auto removed = keshd::daemon::service::uninstall_service();
  if (!removed) return removed;
  std::cout << "keshd service removed\n" << std::flush;
  return {};
}

}  // namespace keshd::cli::service

namespace keshd::cli {
namespace {

// Success becomes exit status 0; on failure only the message is carried over.
Outcome finish(const std::expected<void, platform::ServiceError>& result) {
  if (!result) return std::unexpected(CommandError{.message = result.error().message});
  return 0;
}

}  // namespace

// The dispatch entries of `install-service` and `uninstall-service`.
Outcome run_install_service(const commands::InstallService&) {
  return finish(service::install());
}
Outcome run_uninstall_service(const commands::UninstallService&) {
  return finish(service::uninstall());
}

}  // namespace keshd::cli
