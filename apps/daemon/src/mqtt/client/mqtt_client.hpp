#pragma once

// One MQTT client for one worker generation: the request handle (offered to
// without waiting; a full queue of kRequestCapacity requests is an immediate error), the
// event loop (connects on its first poll) and the actor's topics. Built
// fresh per generation from the configuration and the generation's
// credential; building performs no network I/O.

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <string_view>

#include "config/daemon_config.hpp"
#include "mqtt/client/options.hpp"
#include "quorval/mqtt/client.hpp"

namespace keshd::mqtt::client {

struct MqttClient {
  quorval::mqtt::RequestSender requests;
  quorval::mqtt::EventLoop events;
  Topics topics;

  // The options of client_options at the current time; TLS transports get
  // the process-wide TLS configuration.
  static std::expected<MqttClient, ClientError> create(const config::DaemonConfig& config,
                                                       std::string_view fallback_user,
                                                       std::string_view fallback_password,
                                                       boost::asio::any_io_executor executor);
};

}  // namespace keshd::mqtt::client
