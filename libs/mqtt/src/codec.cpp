/*
 * Turns MQTT packet values into wire bytes and back, keeping no state between calls. Encoding
 * visits the packet variant, adds up the body size first because the header carries it, then
 * appends header and fields to the given string. Decoding looks at the front of a buffer in
 * stages: first byte, length, size limit, and then the whole body, which a bounds-checked reader
 * walks field by field. An empty optional means more bytes are needed, while an error means the
 * bytes can't be a valid packet.
 */
#include "codec.hpp"

#include <fmt/format.h>

#include <type_traits>

#include "utf8.hpp"

namespace quorval::mqtt::codec {
namespace {

// The values are the high four bits of a packet's first byte. The enum is unscoped so they convert
// to the plain integers that put_header and the switches use.
enum PacketType : std::uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
};

// Level 4 stands for MQTT 3.1.1. encode_connect writes it and decode_connect refuses any other.
constexpr std::uint8_t kProtocolLevel = 4;

// ---- encoding ----

std::size_t remaining_length_size(std::size_t length) {
  // Each length byte carries 7 bits, so the limits are 128, 128 squared and 128 cubed. Four bytes
  // reach up to 268,435,455. The result must agree with the number of bytes put_header writes.
  if (length < 128) return 1;
  if (length < 16'384) return 2;
  if (length < 2'097'152) return 3;
  return 4;
}

void put_u8(std::string& out, std::uint8_t value) {
  out.push_back(static_cast<char>(value));
}

// High byte first, as MQTT wants: 0x1234 is written as 0x12, 0x34.
void put_u16(std::string& out, std::uint16_t value) {
  put_u8(out, static_cast<std::uint8_t>(value >> 8));
  put_u8(out, static_cast<std::uint8_t>(value & 0xFF));
}

// The field must be at most 65535 bytes. The cast would cut a larger size, and the prefix would no
// longer match the bytes after it.
void put_field(std::string& out, std::string_view field) {
  put_u16(out, static_cast<std::uint16_t>(field.size()));
  out.append(field);
}

// `remaining` must equal the number of bytes the caller appends afterwards, as the receiver finds
// the next packet by it.
void put_header(std::string& out, std::uint8_t type, std::uint8_t flags, std::size_t remaining) {
  put_u8(out, static_cast<std::uint8_t>(type << 4 | flags));
  // Lowest 7 bits first, with the top bit set while more follow: 321 gives 65 with the top bit
  // (0xC1), then 2 (0x02). The test comes last so that a length of 0 still writes its one zero
  // byte.
  do {
    auto byte = static_cast<std::uint8_t>(remaining % 128);
    remaining /= 128;
    if (remaining > 0) byte |= 0x80;
    put_u8(out, byte);
  } while (remaining > 0);
}

std::uint8_t qos_bits(QoS qos) {
  return static_cast<std::uint8_t>(qos);
}

// Size and flags are both settled before the first byte goes out. Each optional part is therefore
// tested twice, and the two tests must stay in step.
void encode_connect(const Connect& c, std::string& out) {
  // 6 for the length-prefixed "MQTT", then level, flags, two bytes of keep-alive and the client
  // id's prefix. A client id of "abc" with no will or credentials makes 15.
  std::size_t remaining = 6 + 1 + 1 + 2 + 2 + c.client_id.size();
  std::uint8_t flags = c.clean_session ? 0x02 : 0x00;
  if (c.last_will) {
    remaining += 2 + c.last_will->topic.size() + 2 + c.last_will->payload.size();
    // The will's QoS sits in bits 3 and 4, beside the will flag in bit 2: QoS 1 adds 0x0C in
    // total.
    flags |= 0x04 | static_cast<std::uint8_t>(qos_bits(c.last_will->qos) << 3);
    if (c.last_will->retain) flags |= 0x20;
  }
  if (c.credentials) {
    remaining += 2 + c.credentials->username.size() + 2 + c.credentials->password.size();
    // User name and password are announced together, so an empty password still goes out as a
    // zero-length field.
    flags |= 0x80 | 0x40;
  }
  put_header(out, kConnect, 0, remaining);
  put_field(out, "MQTT");
  put_u8(out, kProtocolLevel);
  put_u8(out, flags);
  put_u16(out, c.keep_alive_secs);
  put_field(out, c.client_id);
  // The order is fixed by the protocol: client id, will topic, will payload, user name, password.
  // Nothing in the bytes labels a field, so a swap would be misread.
  if (c.last_will) {
    put_field(out, c.last_will->topic);
    put_field(out, c.last_will->payload);
  }
  if (c.credentials) {
    put_field(out, c.credentials->username);
    put_field(out, c.credentials->password);
  }
}

// Two bytes of topic length, two of packet id above QoS 0, and a payload without a prefix. Topic
// "a/b" with 5 payload bytes at QoS 1 gives 2 + 3 + 2 + 5 = 12. encode_publish and encoded_size
// share this so they can't disagree.
std::size_t publish_remaining(const Publish& p) {
  return 2 + p.topic.size() + (p.qos == QoS::AtMostOnce ? 0 : 2) + p.payload.size();
}

void encode_publish(const Publish& p, std::string& out) {
  // QoS takes bits 1 and 2, between retain in bit 0 and DUP in bit 3. A retained QoS 1 publish has
  // flags 0x03 and first byte 0x33.
  std::uint8_t flags = static_cast<std::uint8_t>(qos_bits(p.qos) << 1);
  if (p.dup) flags |= 0x08;
  if (p.retain) flags |= 0x01;
  put_header(out, kPublish, flags, publish_remaining(p));
  put_field(out, p.topic);
  if (p.qos != QoS::AtMostOnce) put_u16(out, p.pkid);
  // The payload has no length of its own: it runs to the end given by the header.
  out.append(p.payload);
}

void encode_pkid_only(std::uint8_t type, std::uint8_t flags, std::uint16_t pkid, std::string& out) {
  put_header(out, type, flags, 2);
  put_u16(out, pkid);
}

// Every filter costs its two-byte prefix, its text and one QoS byte, after two bytes of packet id.
// Filters "a" and "b/c" give 2 + 4 + 6 = 12. The list must not be empty, since decode_subscribe
// refuses such a packet.
void encode_subscribe(const Subscribe& s, std::string& out) {
  std::size_t remaining = 2;
  for (const auto& [filter, qos] : s.filters)
    remaining += 2 + filter.size() + 1;
  // The protocol fixes flags 0x02 for this type, and check_first_byte demands them when reading.
  put_header(out, kSubscribe, 0x02, remaining);
  put_u16(out, s.pkid);
  for (const auto& [filter, qos] : s.filters) {
    put_field(out, filter);
    put_u8(out, qos_bits(qos));
  }
}

// Laid out like a SUBSCRIBE but without the QoS byte after each topic.
void encode_unsubscribe(const Unsubscribe& u, std::string& out) {
  std::size_t remaining = 2;
  for (const auto& topic : u.topics)
    remaining += 2 + topic.size();
  put_header(out, kUnsubscribe, 0x02, remaining);
  put_u16(out, u.pkid);
  for (const auto& topic : u.topics)
    put_field(out, topic);
}

// ---- decoding ----

std::unexpected<DecodeError> fail(std::string text) {
  // Returning the bare unexpected lets the same call serve functions with different value types.
  return std::unexpected(DecodeError{std::move(text)});
}

// Reads the body of one packet; every read is bounded by the body.
class Reader {
 public:
  // Keeps only a view, so the body must outlive the reader. The strings it hands out are copies.
  explicit Reader(std::string_view body) : body_(body) {}

  bool empty() const { return pos_ == body_.size(); }
  std::size_t left() const { return body_.size() - pos_; }

  std::expected<std::uint8_t, DecodeError> u8() {
    if (left() < 1) return fail("packet too short");
    return static_cast<std::uint8_t>(body_[pos_++]);
  }

  std::expected<std::uint16_t, DecodeError> u16() {
    if (left() < 2) return fail("packet too short");
    // Going through an unsigned type matters where char is signed: a byte of 0x80 or more would
    // otherwise widen to a negative number and spoil the combined value.
    auto hi = static_cast<std::uint8_t>(body_[pos_]);
    auto lo = static_cast<std::uint8_t>(body_[pos_ + 1]);
    pos_ += 2;
    return static_cast<std::uint16_t>(hi << 8 | lo);
  }

  // A packet id: never 0.
  std::expected<std::uint16_t, DecodeError> pkid() {
    auto id = u16();
    if (id && *id == 0) return fail("packet id 0");
    return id;
  }

  // Takes a length-prefixed field without looking at its content, as will payloads and passwords
  // may hold any bytes.
  std::expected<std::string, DecodeError> binary() {
    auto length = u16();
    if (!length) return std::unexpected(length.error());
    // Must come before substr, which would quietly return a shorter string, after which pos_ would
    // move past the end.
    if (left() < *length) return fail("field longer than its packet");
    std::string value(body_.substr(pos_, *length));
    pos_ += *length;
    return value;
  }

  // `what` only names the field in the error text. A failed read passes through with its own
  // error.
  std::expected<std::string, DecodeError> text(std::string_view what) {
    auto value = binary();
    if (value && !is_mqtt_utf8(*value)) return fail(fmt::format("invalid UTF-8 in {}", what));
    return value;
  }

  // Leaves the reader empty, so decode_body's check for leftover bytes holds after a publish. With
  // nothing left it returns an empty string.
  std::string rest() {
    std::string value(body_.substr(pos_));
    pos_ = body_.size();
    return value;
  }

 private:
  std::string_view body_;
  // Never exceeds the body's size; otherwise the subtraction in left() would wrap to a huge count
  // and defeat the bounds checks.
  std::size_t pos_ = 0;
};

std::expected<QoS, DecodeError> qos_from(std::uint8_t bits) {
  // Both callers pass a two-bit value, so 3 is the one that fails here.
  if (bits > 2) return fail(fmt::format("invalid QoS {}", bits));
  return static_cast<QoS>(bits);
}

// What the first byte alone says: a known type with the flags it must carry.
std::expected<void, DecodeError> check_first_byte(std::uint8_t first) {
  const std::uint8_t type = first >> 4;
  const std::uint8_t flags = first & 0x0F;
  if (type == 0 || type == 15) return fail(fmt::format("reserved packet type {}", type));
  // PUBLISH is the one type whose flags carry data, so it is judged here and leaves before the
  // comparison with fixed flags.
  if (type == kPublish) {
    if ((flags >> 1 & 0x03) == 3) return fail("invalid QoS 3");
    // DUP marks a repeated delivery, and QoS 0 messages are not redelivered.
    if ((flags >> 1 & 0x03) == 0 && (flags & 0x08) != 0) return fail("DUP flag on a QoS 0 publish");
    return {};
  }
  const std::uint8_t required = (type == kPubRel || type == kSubscribe || type == kUnsubscribe) ? 0x02 : 0x00;
  if (flags != required) return fail(fmt::format("invalid flags {:#06b} for packet type {}", flags, type));
  return {};
}

// Fixed-size packets show a wrong length in the fixed header already.
std::expected<void, DecodeError> check_length(std::uint8_t type, std::size_t remaining) {
  switch (type) {
    case kConnAck:
    case kPubAck:
    case kPubRec:
    case kPubRel:
    case kPubComp:
    case kUnsubAck:
      if (remaining != 2) return fail(fmt::format("remaining length {} for packet type {}", remaining, type));
      return {};
    case kPingReq:
    case kPingResp:
    case kDisconnect:
      if (remaining != 0) return fail(fmt::format("remaining length {} for packet type {}", remaining, type));
      return {};
    case kPublish:
      // The shortest body is a two-byte topic length and a one-byte topic. Decoding still has to
      // check the topic, since a zero length plus one payload byte also makes 3.
      if (remaining < 3) return fail(fmt::format("remaining length {} for packet type {}", remaining, type));
      return {};
    // The remaining types vary in length and are checked field by field when their body is
    // decoded.
    default:
      return {};
  }
}

// The flags byte decides which fields follow, so contradictory flags are refused before any of the
// optional fields is read.
std::expected<Packet, DecodeError> decode_connect(Reader& r) {
  auto protocol = r.binary();
  if (!protocol) return std::unexpected(protocol.error());
  if (*protocol != "MQTT") return fail("unknown protocol name");
  auto level = r.u8();
  if (!level) return std::unexpected(level.error());
  if (*level != kProtocolLevel) return fail(fmt::format("unsupported protocol level {}", *level));
  auto flags = r.u8();
  if (!flags) return std::unexpected(flags.error());
  if ((*flags & 0x01) != 0) return fail("reserved connect flag set");
  const bool will = (*flags & 0x04) != 0;
  const std::uint8_t will_qos = *flags >> 3 & 0x03;
  const bool will_retain = (*flags & 0x20) != 0;
  const bool has_username = (*flags & 0x80) != 0;
  const bool has_password = (*flags & 0x40) != 0;
  if (!will && (will_qos != 0 || will_retain)) return fail("will flags without a will");
  if (has_password && !has_username) return fail("password without a user name");
  auto keep_alive = r.u16();
  if (!keep_alive) return std::unexpected(keep_alive.error());
  Connect c;
  c.clean_session = (*flags & 0x02) != 0;
  c.keep_alive_secs = *keep_alive;
  auto client_id = r.text("client id");
  if (!client_id) return std::unexpected(client_id.error());
  c.client_id = std::move(*client_id);
  if (will) {
    // A will QoS of 3 is caught here; without a will, any nonzero QoS has already failed.
    auto qos = qos_from(will_qos);
    if (!qos) return std::unexpected(qos.error());
    auto topic = r.text("will topic");
    if (!topic) return std::unexpected(topic.error());
    auto payload = r.binary();
    if (!payload) return std::unexpected(payload.error());
    c.last_will = LastWill{std::move(*topic), std::move(*payload), *qos, will_retain};
  }
  if (has_username) {
    auto username = r.text("user name");
    if (!username) return std::unexpected(username.error());
    // Stays empty when the password flag is clear, so a missing and an empty password give the
    // same Credentials.
    std::string password;
    if (has_password) {
      auto value = r.binary();
      if (!value) return std::unexpected(value.error());
      password = std::move(*value);
    }
    c.credentials = Credentials{std::move(*username), std::move(password)};
  }
  return c;
}

std::expected<Packet, DecodeError> decode_connack(Reader& r) {
  auto ack_flags = r.u8();
  if (!ack_flags) return std::unexpected(ack_flags.error());
  // Only bit 0, session present, may be set.
  if ((*ack_flags & 0xFE) != 0) return fail("reserved connack flags set");
  auto code = r.u8();
  if (!code) return std::unexpected(code.error());
  // Tested before the cast so that the enum only ever holds one of its named values; 6 and above
  // fail.
  if (*code > static_cast<std::uint8_t>(ConnectReturnCode::NotAuthorized))
    return fail(fmt::format("invalid connect return code {}", *code));
  return ConnAck{(*ack_flags & 0x01) != 0, static_cast<ConnectReturnCode>(*code)};
}

// Used for publish topics only. Subscription filters may contain these characters.
bool has_wildcard(std::string_view topic) {
  return topic.find_first_of("+#") != std::string_view::npos;
}

std::expected<Packet, DecodeError> decode_publish(std::uint8_t flags, Reader& r) {
  Publish p;
  p.dup = (flags & 0x08) != 0;
  p.qos = static_cast<QoS>(flags >> 1 & 0x03);  // 3 was refused with the first byte
  p.retain = (flags & 0x01) != 0;
  auto topic = r.text("topic");
  if (!topic) return std::unexpected(topic.error());
  if (topic->empty()) return fail("empty topic");
  if (has_wildcard(*topic)) return fail("wildcard in a publish topic");
  p.topic = std::move(*topic);
  // At QoS 0 no id is on the wire and p.pkid keeps its 0. Reading one anyway would swallow the
  // first two payload bytes.
  if (p.qos != QoS::AtMostOnce) {
    auto pkid = r.pkid();
    if (!pkid) return std::unexpected(pkid.error());
    p.pkid = *pkid;
  }
  p.payload = r.rest();
  return p;
}

// Works for any acknowledgement whose first member is the packet id.
template <typename Ack>
std::expected<Packet, DecodeError> decode_pkid_only(Reader& r) {
  auto pkid = r.pkid();
  if (!pkid) return std::unexpected(pkid.error());
  return Ack{*pkid};
}

std::expected<Packet, DecodeError> decode_subscribe(Reader& r) {
  auto pkid = r.pkid();
  if (!pkid) return std::unexpected(pkid.error());
  Subscribe s{*pkid, {}};
  // The filters have no count, so the end of the body ends the list. A filter or option byte cut
  // off there fails in the reader.
  while (!r.empty()) {
    auto filter = r.text("topic filter");
    if (!filter) return std::unexpected(filter.error());
    auto options = r.u8();
    if (!options) return std::unexpected(options.error());
    // Leaves just the two QoS bits for qos_from to judge.
    if ((*options & 0xFC) != 0) return fail("reserved subscription option bits set");
    auto qos = qos_from(*options);
    if (!qos) return std::unexpected(qos.error());
    s.filters.emplace_back(std::move(*filter), *qos);
  }
  if (s.filters.empty()) return fail("subscribe without a topic filter");
  return s;
}

std::expected<Packet, DecodeError> decode_suback(Reader& r) {
  auto pkid = r.pkid();
  if (!pkid) return std::unexpected(pkid.error());
  SubAck s{*pkid, {}};
  while (!r.empty()) {
    auto code = r.u8();
    if (!code) return std::unexpected(code.error());
    // Accepts the granted QoS values 0 to 2 and the failure code, nothing between or above.
    if (*code > 2 && *code != kSubscribeFailure)
      return fail(fmt::format("invalid subscribe return code {}", *code));
    s.return_codes.push_back(*code);
  }
  if (s.return_codes.empty()) return fail("suback without a return code");
  return s;
}

std::expected<Packet, DecodeError> decode_unsubscribe(Reader& r) {
  auto pkid = r.pkid();
  if (!pkid) return std::unexpected(pkid.error());
  Unsubscribe u{*pkid, {}};
  while (!r.empty()) {
    auto topic = r.text("topic filter");
    if (!topic) return std::unexpected(topic.error());
    u.topics.push_back(std::move(*topic));
  }
  if (u.topics.empty()) return fail("unsubscribe without a topic filter");
  return u;
}

std::expected<Packet, DecodeError> decode_body(std::uint8_t first, std::string_view body) {
  Reader r(body);
  // Replaced by every case below. It would only survive for types 0 and 15, which check_first_byte
  // has already refused.
  std::expected<Packet, DecodeError> packet = fail("unreachable");
  switch (first >> 4) {
    case kConnect:
      packet = decode_connect(r);
      break;
    case kConnAck:
      packet = decode_connack(r);
      break;
    case kPublish:
      packet = decode_publish(first & 0x0F, r);
      break;
    case kPubAck:
      packet = decode_pkid_only<PubAck>(r);
      break;
    case kPubRec:
      packet = decode_pkid_only<PubRec>(r);
      break;
    case kPubRel:
      packet = decode_pkid_only<PubRel>(r);
      break;
    case kPubComp:
      packet = decode_pkid_only<PubComp>(r);
      break;
    case kSubscribe:
      packet = decode_subscribe(r);
      break;
    case kSubAck:
      packet = decode_suback(r);
      break;
    case kUnsubscribe:
      packet = decode_unsubscribe(r);
      break;
    case kUnsubAck:
      packet = decode_pkid_only<UnsubAck>(r);
      break;
    case kPingReq:
      packet = PingReq{};
      break;
    case kPingResp:
      packet = PingResp{};
      break;
    case kDisconnect:
      packet = Disconnect{};
      break;
    default:
      break;
  }
  // Catches a length that claims more than the fields use, such as extra bytes after a CONNECT's
  // password. A decoding error takes precedence, as it left the body partly read.
  if (packet && !r.empty()) return fail("bytes left over after the packet");
  return packet;
}

}  // namespace

// Appends without clearing `out`, so packets can be written one behind another. Field lengths and
// contents are not checked here.
void encode(const Packet& packet, std::string& out) {
  std::visit(
      [&out](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Connect>) {
          encode_connect(p, out);
        } else if constexpr (std::is_same_v<T, ConnAck>) {
          put_header(out, kConnAck, 0, 2);
          put_u8(out, p.session_present ? 1 : 0);
          put_u8(out, static_cast<std::uint8_t>(p.code));
        } else if constexpr (std::is_same_v<T, Publish>) {
          encode_publish(p, out);
        } else if constexpr (std::is_same_v<T, PubAck>) {
          encode_pkid_only(kPubAck, 0, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubRec>) {
          encode_pkid_only(kPubRec, 0, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubRel>) {
          encode_pkid_only(kPubRel, 0x02, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PubComp>) {
          encode_pkid_only(kPubComp, 0, p.pkid, out);
        } else if constexpr (std::is_same_v<T, Subscribe>) {
          encode_subscribe(p, out);
        } else if constexpr (std::is_same_v<T, SubAck>) {
          put_header(out, kSubAck, 0, 2 + p.return_codes.size());
          put_u16(out, p.pkid);
          for (auto code : p.return_codes)
            put_u8(out, code);
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
          encode_unsubscribe(p, out);
        } else if constexpr (std::is_same_v<T, UnsubAck>) {
          encode_pkid_only(kUnsubAck, 0, p.pkid, out);
        } else if constexpr (std::is_same_v<T, PingReq>) {
          put_header(out, kPingReq, 0, 0);
        } else if constexpr (std::is_same_v<T, PingResp>) {
          put_header(out, kPingResp, 0, 0);
        } else {
          // A type newly added to Packet stops the build here instead of being written as a
          // DISCONNECT.
          static_assert(std::is_same_v<T, Disconnect>);
          put_header(out, kDisconnect, 0, 0);
        }
      },
      packet);
}

// Gives the size encode would append, without building the bytes: a remaining length of 200 needs
// two length bytes, so 1 + 2 + 200 = 203.
std::size_t encoded_size(const Publish& publish) {
  const std::size_t remaining = publish_remaining(publish);
  return 1 + remaining_length_size(remaining) + remaining;
}

// On success the second value is the number of bytes the packet took from the front of the buffer;
// anything beyond belongs to the next packet. Each check runs as soon as its bytes are there, so
// bad input fails without waiting for the body.
std::expected<std::optional<std::pair<Packet, std::size_t>>, DecodeError> decode(std::string_view buffer,
                                                                                 std::size_t max_packet) {
  if (buffer.empty()) return std::nullopt;
  const auto first = static_cast<std::uint8_t>(buffer[0]);
  if (auto checked = check_first_byte(first); !checked) return std::unexpected(checked.error());

  std::size_t remaining = 0;
  std::size_t header = 1;
  for (std::size_t shift = 0;; shift += 7) {
    // `header` counts the first byte too, so 5 means four length bytes have all announced another.
    // Testing this before the buffer's size refuses it without waiting for a fifth.
    if (header == 5) return fail("malformed remaining length");
    if (header >= buffer.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(buffer[header++]);
    // Undoes put_header's grouping: 0xC1, 0x02 gives 65 + 2 * 128 = 321.
    remaining |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  if (auto checked = check_length(first >> 4, remaining); !checked) return std::unexpected(checked.error());
  const std::size_t total = header + remaining;
  // The limit covers header and body. Checking it before asking for more bytes keeps a caller from
  // collecting an oversized packet first.
  if (total > max_packet)
    return fail(fmt::format("packet of {} bytes is larger than the limit of {} bytes", total, max_packet));
  if (buffer.size() < total) return std::nullopt;

  auto packet = decode_body(first, buffer.substr(header, remaining));
  if (!packet) return std::unexpected(packet.error());
  return std::pair{std::move(*packet), total};
}

std::string_view packet_name(const Packet& packet) {
  // Must follow the order of Packet's alternatives, as the index picks the name. The assertion
  // below compares only the counts, so a swapped pair would go unnoticed.
  static constexpr std::string_view kNames[] = {
      "Connect",   "ConnAck", "Publish",     "PubAck",   "PubRec",  "PubRel",   "PubComp",
      "Subscribe", "SubAck",  "Unsubscribe", "UnsubAck", "PingReq", "PingResp", "Disconnect",
  };
  static_assert(std::size(kNames) == std::variant_size_v<Packet>);
  return kNames[packet.index()];
}

// Covers the caller-supplied CONNECT fields that put_field prefixes with 16 bits, and reports the
// first one that is too long. It is a separate step: encode does not call it.
std::expected<void, std::string> check_connect(const Connect& connect) {
  auto too_long = [](std::string_view field) { return field.size() > kMaxFieldLength; };
  if (too_long(connect.client_id)) return std::unexpected("client id longer than 65535 bytes");
  if (connect.last_will) {
    if (too_long(connect.last_will->topic)) return std::unexpected("last will topic longer than 65535 bytes");
    if (too_long(connect.last_will->payload))
      return std::unexpected("last will payload longer than 65535 bytes");
  }
  if (connect.credentials) {
    if (too_long(connect.credentials->username)) return std::unexpected("user name longer than 65535 bytes");
    if (too_long(connect.credentials->password)) return std::unexpected("password longer than 65535 bytes");
  }
  return {};
}

}  // namespace quorval::mqtt::codec
