#include "daemon/device_id.hpp"

#include <cstdlib>

#include "core/device_id.hpp"
#include "platform/platform_uuid.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"

namespace keshd::daemon {
namespace {

device_id::Sources process_sources() {
  device_id::Sources sources;
  if (const char* value = std::getenv("KESHD_DEVICE_ID")) sources.env_override = value;
  sources.id_file = quorval::runtime_env::storage_namespace::keshd_home_from_env() / "device-id";
  sources.platform_uuid = [] { return platform::platform_uuid(); };
  return sources;
}

}  // namespace

std::string daemon_device_id() {
  static const std::string id = device_id::compute_device_id(process_sources());
  return id;
}

}  // namespace keshd::daemon
