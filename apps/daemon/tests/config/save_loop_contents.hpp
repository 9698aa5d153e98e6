#pragma once

// The two daemon.toml contents that the save loop writes in turn, and that
// the crash-safety test expects to find: of clearly different lengths, so a
// torn write could not pass for either.

#include <string>

#include "config/daemon_config.hpp"

namespace keshd::config::testing {

inline DaemonConfig save_loop_content(int which) {
  DaemonConfig config = DaemonConfig::bootstrap();
  config.actor.id.clear();  // never written, so never read back
  if (which == 0) {
    config.actor.name = "alpha";
    config.mqtt.broker_url = "mqtts://broker-a.example:8883";
    config.mqtt.password = "first-password";
  } else {
    config.actor.name = "beta";
    config.mqtt.broker_url = "mqtts://broker-b.example:8883";
    config.active_team = "team-b";
    config.locale = "zh-CN";
    config.http->allowed_origins.assign(40, "http://127.0.0.1:" + std::string(200, '9'));
  }
  return config;
}

}  // namespace keshd::config::testing
