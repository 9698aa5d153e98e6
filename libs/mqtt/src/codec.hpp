#pragma once

// MQTT 3.1.1 packets to bytes and back, with no I/O.
//
// encode appends one packet to a buffer. Its precondition is that every text
// and binary field fits a two-byte length (65,535 bytes) and the packet's
// remaining length fits four bytes (268,435,455): MqttState checks the
// requests it turns into packets, and check_connect checks a CONNECT.
//
// decode reads one packet from the front of a buffer: the packet and the
// bytes it used, nullopt when more bytes are needed, or an error when the
// bytes cannot be a packet. A packet larger than max_packet (fixed header
// included) is refused as soon as its fixed header is complete, so a peer
// announcing a huge packet is never waited for. Type, flags and the lengths
// of fixed-size packets are also checked from the fixed header alone.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorval/mqtt/packets.hpp"

namespace quorval::mqtt::codec {

struct Connect {
  std::string client_id;
  std::uint16_t keep_alive_secs = 0;
  bool clean_session = true;
  std::optional<LastWill> last_will;
  std::optional<Credentials> credentials;
  friend bool operator==(const Connect&, const Connect&) = default;
};
struct Subscribe {
  std::uint16_t pkid = 0;
  std::vector<std::pair<std::string, QoS>> filters;
  friend bool operator==(const Subscribe&, const Subscribe&) = default;
};
struct Unsubscribe {
  std::uint16_t pkid = 0;
  std::vector<std::string> topics;
  friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
};
struct PingReq {
  friend bool operator==(const PingReq&, const PingReq&) = default;
};
struct Disconnect {
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};

using Packet = std::variant<Connect, ConnAck, Publish, PubAck, PubRec, PubRel, PubComp, Subscribe, SubAck,
                            Unsubscribe, UnsubAck, PingReq, PingResp, Disconnect>;

// The largest remaining length four bytes can carry.
inline constexpr std::size_t kMaxRemainingLength = 268'435'455;
// The longest text or binary field.
inline constexpr std::size_t kMaxFieldLength = 65'535;

void encode(const Packet& packet, std::string& out);

// The bytes encode writes for this publish, fixed header included.
std::size_t encoded_size(const Publish& publish);

struct DecodeError {
  std::string text;
};

std::expected<std::optional<std::pair<Packet, std::size_t>>, DecodeError> decode(std::string_view buffer,
                                                                                 std::size_t max_packet);

// "Connect", "ConnAck", "Publish", "PubAck", … "Disconnect".
std::string_view packet_name(const Packet& packet);

// Whether encode can write this CONNECT: every field within 65,535 bytes. The
// error names the field, never its value (the password is a secret).
std::expected<void, std::string> check_connect(const Connect& connect);

}  // namespace quorval::mqtt::codec
