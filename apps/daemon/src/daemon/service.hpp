#pragma once

// keshd as a per-user background service: started at login, restarted
// whenever it exits, always running the managed copy <keshd home>/bin/keshd
// (the one the self-update replaces).

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/layout.hpp"
#include "platform/service_manager.hpp"

namespace keshd::daemon::service {

// Names the service to the service manager, and its definition file.
inline constexpr std::string_view kServiceLabel = "com.quorval.keshd";

using ServiceError = platform::ServiceError;

enum class ServiceRestart {
  Restarted,         // the service is loaded and was restarted
  NotRunning,        // no service loaded, and the pid file names no live process
  RunningUnmanaged,  // no service loaded, but a daemon started some other way runs
};

// Writes the definition (replacing an earlier one) and loads the service, or
// restarts it when it is loaded already. Fails with "keshd binary not found
// at <path>" when the managed binary is missing, writing nothing.
std::expected<void, ServiceError> install_service(const Layout& layout);
std::expected<void, ServiceError> install_service(const Layout& layout,
                                                  const platform::ServiceManager& manager);

// Restarts the installed service after the binary was replaced.
std::expected<ServiceRestart, ServiceError> restart_installed(const Layout& layout);
std::expected<ServiceRestart, ServiceError> restart_installed(const Layout& layout,
                                                              const platform::ServiceManager& manager);

// Unloads the service and removes its definition; succeeds when nothing was
// installed.
std::expected<void, ServiceError> uninstall_service();
std::expected<void, ServiceError> uninstall_service(const platform::ServiceManager& manager);

}  // namespace keshd::daemon::service
