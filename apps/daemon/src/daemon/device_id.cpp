/*
 * Gathers the sources a device identifier can come from and caches the computed result in a
 * function-local static.
 */
#include "daemon/device_id.hpp"

#include <cstdlib>

#include "core/device_id.hpp"
#include "platform/platform_uuid.hpp"

namespace keshd::daemon {
namespace {

device_id::Sources process_sources(const Layout& layout) {
  device_id::Sources sources;
  if (const char* value = std::getenv("KESHD_DEVICE_ID")) sources.env_override = value;
  sources.id_file = layout.device_id_file();
  // Handed over as a callable, so the platform is queried only if the computation calls it.
  sources.platform_uuid = [] { return platform::platform_uuid(); };
  return sources;
}

}  // namespace

std::string daemon_device_id(const Layout& layout) {
  static const std::string id = device_id::compute_device_id(process_sources(layout));
  return id;
}

}  // namespace keshd::daemon
