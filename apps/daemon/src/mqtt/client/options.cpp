/*
 * Computes the settings of an MQTT client from the configuration and a fallback credential.
 * client_options drives the rest: it builds the topics, parses the broker URL, fills in identity,
 * credentials and session limits, and finally addresses the last will through those same topics.
 */
#include "mqtt/client/options.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/transport/mqtt_broker.hpp"

namespace keshd::mqtt::client {
namespace {

// Continuation bytes have the bit form 10xxxxxx: 0xA9 masked with 0xC0 gives 0x80, while the lead
// byte 0xC3 gives 0xC0.
bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

quorval::mqtt::Transport transport_for(const quorval::transport::MqttBroker& broker) {
  using quorval::mqtt::Transport;
  if (broker.websocket) return broker.tls ? Transport::Wss : Transport::Ws;
  return broker.tls ? Transport::Tls : Transport::Tcp;
}

// floor rounds towards the past on both sides of 1970: 1.9 s becomes 1 and -0.5 s becomes -1.
std::int64_t unix_seconds(std::chrono::system_clock::time_point at) {
  return std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The presence a dead connection leaves behind.
quorval::mqtt::LastWill offline_will(const Topics& topics, const std::string& actor_name,
                                     std::chrono::system_clock::time_point now) {
  kesh::ActorPresence presence;
  presence.online = false;
  presence.display_name = actor_name;
  // The broker sends the will later exactly as registered, so this is the time the options were
  // built, not the time the connection died.
  presence.timestamp = unix_seconds(now);
  const std::vector<std::uint8_t> bytes = presence.encode_to_bytes();
  quorval::mqtt::LastWill will;
  will.topic = topics.actor_state();
  will.payload.assign(bytes.begin(), bytes.end());
  will.qos = quorval::mqtt::QoS::AtLeastOnce;
  // Retained, so that a subscriber arriving after the connection died still learns the actor is
  // offline.
  will.retain = true;
  return will;
}

}  // namespace

std::string ClientError::message() const {
  return "invalid MQTT topic id: " + detail;
}

std::string client_id_for(std::string_view actor_id) {
  // `cut` indexes the first byte left out. Seven ASCII letters and a two-byte character make 9
  // bytes: the cut starts at 8, lands on a continuation byte and steps back to 7, which drops the
  // character whole.
  std::size_t cut = std::min(actor_id.size(), kClientIdActorBytes);
  // A client id must be valid UTF-8; never end it with half a character.
  if (cut < actor_id.size())
    while (cut > 0 && is_utf8_continuation(actor_id[cut]))
      --cut;
  return std::string(kClientIdPrefix) + std::string(actor_id.substr(0, cut));
}

std::string_view team_id_of(const config::DaemonConfig& config) {
  return config.active_team ? std::string_view(*config.active_team) : kDefaultTeamId;
}

std::expected<ClientSetup, ClientError> client_options(const config::DaemonConfig& config,
                                                       std::string_view fallback_user,
                                                       std::string_view fallback_password,
                                                       std::chrono::system_clock::time_point now) {
  // The only step here that can return an error.
  auto topics = Topics::create(team_id_of(config), config.actor.id);
  if (!topics) return std::unexpected(ClientError{ClientErrorKind::InvalidTopicId, topics.error().message()});

  const auto broker = quorval::transport::MqttBroker::parse(config.mqtt.broker_url);
  quorval::mqtt::MqttOptions options;
  options.client_id = client_id_for(config.actor.id);
  options.broker_addr = broker.websocket ? broker.url : broker.host;
  options.port = broker.port;
  options.transport = transport_for(broker);
  // A configured user name without a configured password is paired with the fallback password, and
  // the reverse.
  options.credentials = quorval::mqtt::Credentials{
      config.mqtt.username ? *config.mqtt.username : std::string(fallback_user),
      config.mqtt.password ? *config.mqtt.password : std::string(fallback_password),
  };
  options.keep_alive = kKeepAlive;
  options.clean_session = true;
  options.manual_acks = true;
  options.max_incoming_packet = kMaxPacketBytes;
  options.max_outgoing_packet = kMaxPacketBytes;
  // Needs `topics` intact, so it comes before the return moves them out.
  options.last_will = offline_will(*topics, config.actor.name, now);
  return ClientSetup{std::move(options), std::move(*topics)};
}

}  // namespace keshd::mqtt::client
