#include "quorval/transport/mqtt_broker.hpp"

#include <gtest/gtest.h>

namespace quorval::transport {
namespace {

struct BrokerCase {
  std::string text;
  std::string host;
  std::uint16_t port;
  bool tls;
  bool websocket;
};

const BrokerCase kCases[] = {
    BrokerCase{"mqtts://10.0.0.5", "10.0.0.5", 8883, true, false},
    BrokerCase{"wss://10.0.0.5/mqtt", "10.0.0.5", 443, true, true},
    BrokerCase{"ws://10.0.0.5:8080/mqtt", "10.0.0.5", 8080, false, true},
    BrokerCase{"ws://broker.quorval.test", "broker.quorval.test", 80, false, true},
    // Scheme names are case-sensitive; anything unknown is plain MQTT.
    BrokerCase{"MQTTS://10.0.0.5", "10.0.0.5", 1883, false, false},
    BrokerCase{"ssl://10.0.0.5", "10.0.0.5", 1883, false, false},
    BrokerCase{"tcp://10.0.0.5", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtt://10.0.0.5", "10.0.0.5", 1883, false, false},
    BrokerCase{"://10.0.0.5:1999", "10.0.0.5", 1999, false, false},
    BrokerCase{"10.0.0.5:1884", "10.0.0.5", 1884, false, false},
    // Unreadable ports fall back to the scheme's default.
    BrokerCase{"mqtt://10.0.0.5:abc", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtt://10.0.0.5:70000", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtt://10.0.0.5:", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtt://10.0.0.5:-1", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtt://10.0.0.5:+", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtts://10.0.0.5:65536", "10.0.0.5", 8883, true, false},
    BrokerCase{"mqtt://10.0.0.5:+1884", "10.0.0.5", 1884, false, false},
    BrokerCase{"mqtt://10.0.0.5:65535", "10.0.0.5", 65535, false, false},
    BrokerCase{"mqtt://10.0.0.5:1884:9", "10.0.0.5", 1883, false, false},
    BrokerCase{"mqtts://broker.quorval.test:8884/mqtt:1", "broker.quorval.test", 8884, true, false},
    BrokerCase{"", "", 1883, false, false},
    BrokerCase{"mqtts://", "", 8883, true, false},
    BrokerCase{" mqtt://h ", "h ", 1883, false, false},
    // Bracketed IPv6 literals lose their brackets and keep their port.
    BrokerCase{"mqtts://[::1]:8883", "::1", 8883, true, false},
    BrokerCase{"wss://[fe80::1]/mqtt", "fe80::1", 443, true, true},
    BrokerCase{"mqtt://[::1]:bad", "::1", 1883, false, false},
    BrokerCase{"[::1]:1884", "::1", 1884, false, false},
};

TEST(MqttBrokerParse, YieldsHostPortAndTransport) {
  for (const BrokerCase& c : kCases) {
    const MqttBroker broker = MqttBroker::parse(c.text);
    EXPECT_EQ(broker.host, c.host) << c.text;
    EXPECT_EQ(broker.port, c.port) << c.text;
    EXPECT_EQ(broker.tls, c.tls) << c.text;
    EXPECT_EQ(broker.websocket, c.websocket) << c.text;
    EXPECT_EQ(broker.url, c.text) << "the url is kept unchanged";
  }
}

}  // namespace
}  // namespace quorval::transport
