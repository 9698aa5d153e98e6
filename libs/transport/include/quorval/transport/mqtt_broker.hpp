#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorval::transport {

// The team broker's address as both MQTT clients read it from one URL text.
// WebSocket transports connect to `url`, TCP transports to `host`; both use
// `port`. Credentials never come from the URL.
struct MqttBroker {
  std::string host;
  std::string url;
  std::uint16_t port = 1883;
  bool tls = false;
  bool websocket = false;

  // Never fails: unknown schemes and unreadable ports fall back to plain
  // MQTT on 1883. A bracketed IPv6 host ("mqtts://[::1]:8883") yields the
  // address without brackets.
  static MqttBroker parse(std::string_view text);

  friend bool operator==(const MqttBroker&, const MqttBroker&) = default;
};

// Reads "+"? digits with a value of at most 65535 into `port`; on any other
// text returns false and leaves `port` unchanged.
bool parse_port(std::string_view text, std::uint16_t& port);

}  // namespace quorval::transport
