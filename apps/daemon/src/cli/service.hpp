#pragma once

// The bodies of `keshd install-service` and `keshd uninstall-service`: the
// service module's work, then one line on standard output on success.

#include <expected>

#include "platform/service_manager.hpp"

namespace keshd::cli::service {

// Prints "keshd service installed and started".
std::expected<void, platform::ServiceError> install();
// Prints "keshd service removed".
std::expected<void, platform::ServiceError> uninstall();

}  // namespace keshd::cli::service
