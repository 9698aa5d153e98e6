/*
 * Picks the service manager at compile time: launchd when building for Apple systems, a systemd
 * user unit everywhere else.
 */
#include "platform/launchd.hpp"
#include "platform/service_manager.hpp"
#include "platform/systemd.hpp"

namespace keshd::platform {

std::unique_ptr<ServiceManager> native_service_manager(std::string_view label) {
#ifdef __APPLE__
  return std::make_unique<LaunchdAgent>(std::string(label));
#else
  return std::make_unique<SystemdUserService>(std::string(label));
#endif
}

}  // namespace keshd::platform
