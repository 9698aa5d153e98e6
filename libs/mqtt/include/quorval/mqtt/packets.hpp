#pragma once

// The MQTT 3.1.1 packets a client sees, as values. Payloads are bytes held in
// std::string.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorval::mqtt {

enum class QoS : std::uint8_t { AtMostOnce = 0, AtLeastOnce = 1, ExactlyOnce = 2 };

enum class ConnectReturnCode : std::uint8_t {
  Success = 0,
  RefusedProtocolVersion = 1,
  BadClientId = 2,
  ServiceUnavailable = 3,
  BadUserNamePassword = 4,
  NotAuthorized = 5,
};

// "Success", "RefusedProtocolVersion", "BadClientId", "ServiceUnavailable",
// "BadUserNamePassword", "NotAuthorized".
std::string_view name(ConnectReturnCode code);

// The user name and password of a CONNECT.
struct Credentials {
  std::string username;
  std::string password;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

struct LastWill {
  std::string topic;
  std::string payload;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  friend bool operator==(const LastWill&, const LastWill&) = default;
};

struct Publish {
  bool dup = false;
  QoS qos = QoS::AtMostOnce;
  bool retain = false;
  std::string topic;
  std::uint16_t pkid = 0;  // 0 for QoS 0
  std::string payload;
  friend bool operator==(const Publish&, const Publish&) = default;
};

struct ConnAck {
  bool session_present = false;
  ConnectReturnCode code = ConnectReturnCode::Success;
  friend bool operator==(const ConnAck&, const ConnAck&) = default;
};
struct PubAck {
  std::uint16_t pkid = 0;
  friend bool operator==(const PubAck&, const PubAck&) = default;
};
struct PubRec {
  std::uint16_t pkid = 0;
  friend bool operator==(const PubRec&, const PubRec&) = default;
};
struct PubRel {
  std::uint16_t pkid = 0;
  friend bool operator==(const PubRel&, const PubRel&) = default;
};
struct PubComp {
  std::uint16_t pkid = 0;
  friend bool operator==(const PubComp&, const PubComp&) = default;
};

// One return code per filter of the SUBSCRIBE: 0, 1 or 2 (granted QoS), or
// kSubscribeFailure.
inline constexpr std::uint8_t kSubscribeFailure = 0x80;
struct SubAck {
  std::uint16_t pkid = 0;
  std::vector<std::uint8_t> return_codes;
  friend bool operator==(const SubAck&, const SubAck&) = default;
};
struct UnsubAck {
  std::uint16_t pkid = 0;
  friend bool operator==(const UnsubAck&, const UnsubAck&) = default;
};
struct PingResp {
  friend bool operator==(const PingResp&, const PingResp&) = default;
};

// What the broker sent.
struct Incoming {
  std::variant<ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, SubAck, UnsubAck, PingResp> packet;
  friend bool operator==(const Incoming&, const Incoming&) = default;
};

// What the client wrote to the connection, with the packet id it used (0
// when the packet has none). A publish's packet id is known only here: the
// caller matches its outgoing QoS 1 and 2 publications to the broker's
// acknowledgements through these notices.
enum class OutgoingKind : std::uint8_t {
  Publish,
  Subscribe,
  Unsubscribe,
  PubAck,
  PubRec,
  PubRel,
  PubComp,
  PingReq,
  Disconnect,
};
struct Outgoing {
  OutgoingKind kind = OutgoingKind::PingReq;
  std::uint16_t pkid = 0;
  // For a publish: the tag its request carried, so a caller can match its
  // own publications to their packet ids.
  std::optional<std::uint64_t> tag;
  friend bool operator==(const Outgoing&, const Outgoing&) = default;
};

using Event = std::variant<Incoming, Outgoing>;

}  // namespace quorval::mqtt
