#pragma once

// DaemonMetadata: what the HTTP API reports about the daemon (version, start
// time, identities) and the status handles it shares with the daemon. Built
// by `metadata` before the API starts; the daemon then puts in its own live
// handles (the advertisement status, the MQTT connected flag), its agent
// types and its update status.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/state/agent_types_advertise.hpp"

namespace keshd::http::state {

inline constexpr const char* kDaemonVersion = "0.4.1-beta.135";

struct AutoUpdateStatus {
  bool supported = false;
  bool enabled = false;
  std::optional<std::string> reason;
  std::string channel;
  std::uint64_t check_interval_minutes = 0;
};

struct DaemonMetadata {
  std::string version;
  std::chrono::system_clock::time_point started_at;
  std::string actor_id;
  std::string backend_kind;
  std::string device_id;
  std::vector<std::string> agent_types;
  std::shared_ptr<SharedAgentTypesAdvertise> agent_types_advertise;
  std::shared_ptr<std::atomic<bool>> mqtt_connected;
  AutoUpdateStatus auto_update;
};

// The version of this build, the current time, the given identities, no
// agent types, a fresh advertisement status, a fresh connected flag (false)
// and a default update status. The device id is the daemon's
// (daemon_device_id), which the daemon computes.
DaemonMetadata metadata(std::string actor_id, std::string backend_kind, std::string device_id);

}  // namespace keshd::http::state
