#pragma once

// What the daemon hands its HTTP API at start-up: the metadata it reports
// (the server's actor id, "keshd", the device id, the one agent type "pi",
// the live advertisement status and MQTT connected flag), copies of the
// sending ends of the four queues into the main loop (workspace
// registrations, local RPC, live ingest, channel reloads), the daemon.toml
// path and the onboarding service.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "daemon/server/periodic/cloud_tasks.hpp"
#include "daemon/server/periodic/forwarders.hpp"
#include "http/server/settings.hpp"
#include "http/setup/onboarding_service.hpp"

namespace keshd::daemon::server::wiring {

struct HttpServiceInputs {
  std::string actor_id;
  std::string device_id;
  std::shared_ptr<periodic::SharedAgentTypesAdvertise> advertise;
  std::shared_ptr<std::atomic<bool>> mqtt_connected;
  std::filesystem::path config_path;
  std::shared_ptr<http::setup::OnboardingService> onboarding;
};

http::server::HttpServices http_services(const periodic::ForwarderQueues& queues, HttpServiceInputs inputs);

}  // namespace keshd::daemon::server::wiring
