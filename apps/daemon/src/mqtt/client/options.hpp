#pragma once

// The MQTT client settings of one worker generation, computed from the
// daemon configuration and the credential the generation was started with.
// Pure: no I/O, no log line; the clock is read by the caller.
//
//   client id     "keshd-" + the actor id's first 8 bytes (all of a shorter
//                 id; never cut inside a UTF-8 character)
//   address       the whole URL for ws/wss, else the parsed host; port as
//                 parsed (explicit, else 80 ws, 443 wss, 8883 mqtts, 1883)
//   transport     Wss, Ws, Tls or Tcp from the URL's TLS and WebSocket flags;
//                 `tls` stays unset (the process-wide default is used)
//   credentials   configured user name, else the fallback; configured
//                 password, else the fallback (each on its own)
//   session       keep-alive 30 s, clean session, manual acknowledgement,
//                 4 MiB largest incoming packet and outgoing publication
//   last will     offline ActorPresence (name, build time in Unix seconds)
//                 on kesh/{team}/{actor}/state, QoS 1, retained
// The team is the configured active team, "palvenor" when there is none.
// Every configuration yields options (an unusable broker URL shows only when
// the client connects), except team or actor ids that cannot stand as one
// topic level: those would aim the last will at another topic.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "config/daemon_config.hpp"
#include "quorval/mqtt/client.hpp"
#include "quorval/types/topics.hpp"

namespace keshd::mqtt::client {

using quorval::types::mqtt::Topics;

inline constexpr std::string_view kDefaultTeamId = "palvenor";
inline constexpr std::string_view kClientIdPrefix = "keshd-";
inline constexpr std::size_t kClientIdActorBytes = 8;
inline constexpr std::chrono::seconds kKeepAlive{30};
inline constexpr std::size_t kMaxPacketBytes = 4 * 1024 * 1024;
// Room for the acknowledgement of every item a full durable inbox holds
// (4,096), beside the outbox publications the worker hands over at once and
// its other requests: a stored publication's acknowledgement is never
// refused for want of room (the worker checks the sum).
inline constexpr std::size_t kRequestCapacity = 4096 + 256 + 1024;

enum class ClientErrorKind {
  InvalidTopicId,  // the team or actor id holds '/', '+', '#' or NUL
};

struct ClientError {
  ClientErrorKind kind = ClientErrorKind::InvalidTopicId;
  std::string detail;
  std::string message() const;
};

// What a worker generation's client is built from.
struct ClientSetup {
  quorval::mqtt::MqttOptions options;
  Topics topics;
};

// "keshd-" and the first 8 bytes of `actor_id`, backed off to the start of a
// UTF-8 character when the cut would split one.
std::string client_id_for(std::string_view actor_id);

// The team id of the actor's topics: the configured active team, else
// "palvenor".
std::string_view team_id_of(const config::DaemonConfig& config);

std::expected<ClientSetup, ClientError> client_options(const config::DaemonConfig& config,
                                                       std::string_view fallback_user,
                                                       std::string_view fallback_password,
                                                       std::chrono::system_clock::time_point now);

}  // namespace keshd::mqtt::client
