/*
 * Assembles the HTTP API's services from the start-up inputs, which are moved from, and from the
 * forwarder queues, which stay with the caller and give only their first ends.
 */
#include "daemon/server/wiring/http_services.hpp"

#include <utility>

#include "http/state/daemon_metadata.hpp"

namespace keshd::daemon::server::wiring {

http::server::HttpServices http_services(const periodic::ForwarderQueues& queues, HttpServiceInputs inputs) {
  http::state::DaemonMetadata metadata =
      http::state::metadata(std::move(inputs.actor_id), "keshd", std::move(inputs.device_id));
  metadata.agent_types = {"pi"};
  // A null handle is not assigned, so the value that metadata() set up stays in place.
  if (inputs.advertise) metadata.agent_types_advertise = std::move(inputs.advertise);
  if (inputs.mqtt_connected) metadata.mqtt_connected = std::move(inputs.mqtt_connected);
  return http::server::HttpServices{
      .metadata = std::move(metadata),
      .register_workspace = queues.registrations.first,
      .config_path = std::move(inputs.config_path),
      .config_reload = queues.channel_reloads.first,
      .onboarding = std::move(inputs.onboarding),
      .local_rpc = queues.local_rpc.first,
      .local_live_ingest = queues.live_ingest.first,
  };
}

}  // namespace keshd::daemon::server::wiring
