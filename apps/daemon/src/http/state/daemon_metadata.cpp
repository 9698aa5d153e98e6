/*
 * Builds the starting metadata record; both shared handles are allocated here, so a reader can
 * dereference them even before the daemon puts in its own.
 */
#include "http/state/daemon_metadata.hpp"

#include <utility>

namespace keshd::http::state {

DaemonMetadata metadata(std::string actor_id, std::string backend_kind, std::string device_id) {
  return DaemonMetadata{
      .version = kDaemonVersion,
      .started_at = std::chrono::system_clock::now(),
      .actor_id = std::move(actor_id),
      .backend_kind = std::move(backend_kind),
      .device_id = std::move(device_id),
      .agent_types = {},
      .agent_types_advertise = std::make_shared<SharedAgentTypesAdvertise>(),
      .mqtt_connected = std::make_shared<std::atomic<bool>>(false),
      .auto_update = {},
  };
}

}  // namespace keshd::http::state
