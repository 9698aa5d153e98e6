#include "quorval/transport/mqtt_broker.hpp"

namespace quorval::transport {
namespace {

struct SchemeTraits {
  bool tls = false;
  bool websocket = false;
  std::uint16_t default_port = 1883;
};

// Byte-for-byte and case-sensitive: "MQTTS" is not "mqtts".
SchemeTraits traits_of(std::string_view scheme) {
  if (scheme == "ws") return {.tls = false, .websocket = true, .default_port = 80};
  if (scheme == "wss") return {.tls = true, .websocket = true, .default_port = 443};
  if (scheme == "mqtts") return {.tls = true, .websocket = false, .default_port = 8883};
  return {};
}

}  // namespace

bool parse_port(std::string_view text, std::uint16_t& port) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

MqttBroker MqttBroker::parse(std::string_view text) {
  MqttBroker broker;
  broker.url = std::string(text);

  std::string_view rest = text;
  SchemeTraits traits;
  if (auto sep = text.find("://"); sep != std::string_view::npos) {
    traits = traits_of(text.substr(0, sep));
    rest = text.substr(sep + 3);
  }
  broker.tls = traits.tls;
  broker.websocket = traits.websocket;
  broker.port = traits.default_port;

  rest = rest.substr(0, rest.find('/'));

  // An IPv6 literal carries colons of its own; its brackets delimit it.
  // parse_port leaves the default in place when the text is not a port.
  if (rest.starts_with('[')) {
    if (auto close = rest.find(']'); close != std::string_view::npos) {
      broker.host = std::string(rest.substr(1, close - 1));
      std::string_view after = rest.substr(close + 1);
      if (after.starts_with(':')) parse_port(after.substr(1), broker.port);
      return broker;
    }
  }

  auto colon = rest.find(':');
  broker.host = std::string(rest.substr(0, colon));
  if (colon != std::string_view::npos) parse_port(rest.substr(colon + 1), broker.port);
  return broker;
}

}  // namespace quorval::transport
