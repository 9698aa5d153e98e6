/*
 * Checks how a daemon configuration becomes MQTT client options and topics, without opening a
 * connection. The tests take a base configuration from config_with, change a field or two and pass
 * it to client_options, mostly through setup_of. The fallback credentials and the build time are
 * fixed there, so the results can be compared exactly. The test of refused ids calls
 * client_options itself, because it needs the error that setup_of would turn into an exception.
 */
#include "mqtt/client/options.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorval/proto/kesh/presence.pb.hpp"

namespace keshd::mqtt::client {
namespace {

using namespace std::chrono_literals;
using quorval::mqtt::QoS;
using quorval::mqtt::Transport;

constexpr std::string_view kActor = "1f0c9a2e-7b44-4c1d-9e3a-0b5d6c7e8f90";
// Just short of the next second, to tell cutting from rounding: the will must carry 1750000123,
// while rounding would give 1750000124.
const auto kBuiltAt = std::chrono::system_clock::time_point(1'750'000'123s + 999ms);

config::DaemonConfig config_with(std::string broker_url) {
  config::DaemonConfig config;
  config.actor.id = std::string(kActor);
  config.actor.name = "build box";
  config.active_team = "team-7";
  config.mqtt.broker_url = std::move(broker_url);
  return config;
}

ClientSetup setup_of(const config::DaemonConfig& config) {
  auto setup = client_options(config, "fallback-user", "fallback-pass", kBuiltAt);
  // An ASSERT cannot be used in a function that returns a value; the exception ends the test and
  // shows the message.
  if (!setup) throw std::runtime_error(setup.error().message());
  return std::move(*setup);
}

TEST(MqttClientOptions, TransportAddressAndPortFollowTheBrokerUrl) {
  struct Case {
    std::string url;
    Transport transport;
    std::string address;
    std::uint16_t port;
  };
  const Case cases[] = {
      {"mqtt://broker.example", Transport::Tcp, "broker.example", 1883},
      {"tcp://broker.example:1884", Transport::Tcp, "broker.example", 1884},
      {"broker.example", Transport::Tcp, "broker.example", 1883},
      {"mqtts://broker.example", Transport::Tls, "broker.example", 8883},
      {"mqtts://broker.example:9883", Transport::Tls, "broker.example", 9883},
      {"ws://broker.example/mqtt", Transport::Ws, "ws://broker.example/mqtt", 80},
      {"ws://broker.example:8080/mqtt", Transport::Ws, "ws://broker.example:8080/mqtt", 8080},
      {"wss://broker.example/mqtt", Transport::Wss, "wss://broker.example/mqtt", 443},
      {"wss://broker.example:9443/mqtt", Transport::Wss, "wss://broker.example:9443/mqtt", 9443},
      // No broker known yet: a client is still built; its first poll fails.
      {"", Transport::Tcp, "", 1883},
  };
  for (const auto& c : cases) {
    const auto options = setup_of(config_with(c.url)).options;
    EXPECT_EQ(options.transport, c.transport) << c.url;
    EXPECT_EQ(options.broker_addr, c.address) << c.url;
    EXPECT_EQ(options.port, c.port) << c.url;
    EXPECT_FALSE(options.tls.has_value()) << c.url;  // the process default, set when the client is made
    EXPECT_FALSE(options.connect_address_override.has_value()) << c.url;
  }
}

TEST(MqttClientOptions, ClientIdIsThePrefixAndAtMostEightBytesOfTheActorId) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string(kActor), "keshd-1f0c9a2e"},
      {"abc", "keshd-abc"},
      {"", "keshd-"},
      {"abcdefgh", "keshd-abcdefgh"},
      {"abcdefghi", "keshd-abcdefgh"},
      // "é" is two bytes at offsets 7 and 8: the cut backs off before it.
      {"abcdefg\xC3\xA9xyz", "keshd-abcdefg"},
      // A two-byte character ending exactly at byte 8 is kept whole.
      {"abcdef\xC3\xA9xyz", "keshd-abcdef\xC3\xA9"},
  };
  for (const auto& [actor, expected] : cases) {
    // Checked twice, from the function itself and through the options, so that client_options
    // cannot drift to a rule of its own.
    EXPECT_EQ(client_id_for(actor), expected) << actor;
    auto config = config_with("mqtt://b");
    config.actor.id = actor;
    EXPECT_EQ(setup_of(config).options.client_id, expected) << actor;
  }
}

TEST(MqttClientOptions, EachCredentialFallsBackOnItsOwn) {
  struct Case {
    // nullopt means not configured, which is not the same as an empty string.
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string sent_user;
    std::string sent_password;
  };
  // User and password are chosen separately, so a pair can be mixed: the second row sends the
  // configured user with the fallback password.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "fallback-user", "fallback-pass"},
      {"cfg-user", std::nullopt, "cfg-user", "fallback-pass"},
      {std::nullopt, "cfg-pass", "fallback-user", "cfg-pass"},
      {"cfg-user", "cfg-pass", "cfg-user", "cfg-pass"},
      // A configured empty value is still a configured value.
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    auto config = config_with("mqtt://b");
    config.mqtt.username = c.user;
    config.mqtt.password = c.password;
    const auto credentials = setup_of(config).options.credentials;
    ASSERT_TRUE(credentials.has_value());
    EXPECT_EQ(credentials->username, c.sent_user);
    EXPECT_EQ(credentials->password, c.sent_password);
  }
}

TEST(MqttClientOptions, SessionSettings) {
  const auto options = setup_of(config_with("mqtt://b")).options;
  EXPECT_EQ(options.keep_alive, 30s);
  // With a clean session the broker keeps no subscriptions from one connection to the next, so
  // they have to be made again after a reconnect.
  EXPECT_TRUE(options.clean_session);
  EXPECT_TRUE(options.manual_acks);
  // 4 * 1024 * 1024 bytes, the same limit in both directions.
  EXPECT_EQ(options.max_incoming_packet, 4'194'304u);
  EXPECT_EQ(options.max_outgoing_packet, 4'194'304u);
  // Left at the client's own defaults.
  const quorval::mqtt::MqttOptions defaults;
  // Compared with a default-built object and not with numbers, so a changed default of the client
  // library does not fail this test.
  EXPECT_EQ(options.inflight, defaults.inflight);
  EXPECT_EQ(options.connection_timeout, defaults.connection_timeout);
}

TEST(MqttClientOptions, LastWillIsARetainedOfflinePresenceStampedAtBuildTime) {
  const auto setup = setup_of(config_with("mqtt://b"));
  ASSERT_TRUE(setup.options.last_will.has_value());
  const auto& will = *setup.options.last_will;
  EXPECT_EQ(will.topic, "kesh/team-7/" + std::string(kActor) + "/state");
  // The will must go to the very topic that the topics object hands out for the actor's state, or
  // those subscribed to it would miss the will.
  EXPECT_EQ(will.topic, setup.topics.actor_state());
  EXPECT_EQ(will.qos, QoS::AtLeastOnce);
  EXPECT_TRUE(will.retain);

  // online is not set here, so the expected presence relies on its default being false.
  kesh::ActorPresence expected;
  expected.display_name = "build box";
  expected.timestamp = 1'750'000'123;
  const auto expected_bytes = expected.encode_to_bytes();
  EXPECT_EQ(will.payload, std::string(expected_bytes.begin(), expected_bytes.end()));
  // online false and fast_liveness false are not on the wire at all.
  const std::string by_hand = std::string(
                                  "\x12\x09"
                                  "build box",
                                  11) +
                              "\x18\xfb\xc3\xbb\xc2\x06";
  // Bytes written by hand catch a change of the encoder, which would alter both sides of the
  // comparison above alike. The length 11 is two leading bytes plus the nine of "build box". The
  // literal is split there because the "b" would otherwise be read as another digit of the hex
  // escape.
  EXPECT_EQ(will.payload, by_hand);
}

TEST(MqttClientOptions, TeamDefaultsToPalvenor) {
  auto config = config_with("mqtt://b");
  config.active_team.reset();
  const auto setup = setup_of(config);
  EXPECT_EQ(setup.topics.team_id(), "palvenor");
  EXPECT_EQ(setup.topics.actor_id(), kActor);
  EXPECT_EQ(setup.options.last_will->topic, "kesh/palvenor/" + std::string(kActor) + "/state");
}

TEST(MqttClientOptions, IdsThatAreNotOneTopicLevelAreRefused) {
  // A slash would make two topic levels, "+" and "#" are MQTT wildcards, and a NUL is not allowed
  // in a topic. The last id is built with its length, 3, since a plain literal would end at the
  // NUL and leave a valid "a".
  for (const std::string& actor : std::vector<std::string>{"a/b", "a+", "#", std::string("a\0b", 3)}) {
    auto config = config_with("mqtt://b");
    config.actor.id = actor;
    const auto setup = client_options(config, "u", "p", kBuiltAt);
    ASSERT_FALSE(setup.has_value()) << actor;
    EXPECT_EQ(setup.error().kind, ClientErrorKind::InvalidTopicId);
  }
  auto config = config_with("mqtt://b");
  // The team id is held to the same rule: "t/x" would give "kesh/t/x/..." and push the actor id
  // one level down.
  config.active_team = "t/x";
  EXPECT_FALSE(client_options(config, "u", "p", kBuiltAt).has_value());
}

}  // namespace
}  // namespace keshd::mqtt::client
