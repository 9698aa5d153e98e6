// The packet codec: exact bytes for every packet, decoding in pieces, the
// remaining-length boundaries, malformed input and the size limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec.hpp"
#include "hex.hpp"

namespace quorval::mqtt::codec {
namespace {

using test_hex::bytes;
using test_hex::hex;

// Puts the size check out of reach, so that a failed decode in these tests has another cause.
constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// One packet and its exact wire form. The same table drives encoding, decoding and the
// byte-by-byte stream, so a new row is tested in all three.
struct Encoding {
  const char* name;
  Packet packet;
  const char* hex;
};

// The first CONNECT has remaining length 0D, 13: ten bytes of protocol name, level, flags and
// keep-alive, then three for the client id "c". In the second, the flags byte EE is user name 80,
// password 40, will retain 20, will QoS 1 as 08, will 04 and clean session 02. The third has 14:
// will QoS 2 as 10 plus will 04, with the clean session bit clear.
std::vector<Encoding> encodings() {
  // The will payload 08 00 is built with an explicit length, because a plain literal would end at
  // its NUL. A PUBLISH packs its flags into the first byte: 3B is type 3 with DUP 8, QoS 1 as 2
  // and retain 1. Only QoS 1 and 2 carry a packet id, which is why the QoS 0 rows have no id
  // bytes. Ids such as 0x1234 and 256 would show swapped bytes.
  return {
      {"connect, least", Connect{"c", 30, true, std::nullopt, std::nullopt},
       "10 0D 00 04 4D 51 54 54 04 02 00 1E 00 01 63"},
      {"connect, will and credentials",
       Connect{"keshd-ab", 30, true, LastWill{"t/s", std::string("\x08\x00", 2), QoS::AtLeastOnce, true},
               Credentials{"u", "pw"}},
       "10 24 00 04 4D 51 54 54 04 EE 00 1E 00 08 6B 65 73 68 64 2D 61 62 00 03 74 2F 73 00 02 08 00"
       " 00 01 75 00 02 70 77"},
      {"connect, QoS 2 will, kept session, empty id",
       Connect{"", 0, false, LastWill{"t", "", QoS::ExactlyOnce, false}, std::nullopt},
       "10 11 00 04 4D 51 54 54 04 14 00 00 00 00 00 01 74 00 00"},
      {"connack, session present", ConnAck{true, ConnectReturnCode::Success}, "20 02 01 00"},
      {"connack, not authorized", ConnAck{false, ConnectReturnCode::NotAuthorized}, "20 02 00 05"},
      {"publish QoS 0", Publish{false, QoS::AtMostOnce, false, "a/b", 0, "hi"}, "30 07 00 03 61 2F 62 68 69"},
      {"publish QoS 1, dup, retain", Publish{true, QoS::AtLeastOnce, true, "a/b", 10, "hi"},
       "3B 09 00 03 61 2F 62 00 0A 68 69"},
      {"publish QoS 2, empty payload", Publish{false, QoS::ExactlyOnce, false, "t", 0x1234, ""},
       "34 05 00 01 74 12 34"},
      {"publish, multi-byte topic",
       Publish{false, QoS::AtMostOnce, false, "\xC3\xA9/\xF0\x9F\x98\x80", 0, "x"},
       "30 0A 00 07 C3 A9 2F F0 9F 98 80 78"},
      {"puback", PubAck{1}, "40 02 00 01"},
      {"pubrec", PubRec{0xFFFF}, "50 02 FF FF"},
      {"pubrel", PubRel{7}, "62 02 00 07"},
      {"pubcomp", PubComp{256}, "70 02 01 00"},
      {"subscribe, two filters", Subscribe{1, {{"a/+", QoS::AtLeastOnce}, {"#", QoS::ExactlyOnce}}},
       "82 0C 00 01 00 03 61 2F 2B 01 00 01 23 02"},
      {"suback", SubAck{1, {1, kSubscribeFailure}}, "90 04 00 01 01 80"},
      {"unsubscribe", Unsubscribe{2, {"a/+"}}, "A2 07 00 02 00 03 61 2F 2B"},
      {"unsuback", UnsubAck{2}, "B0 02 00 02"},
      {"pingreq", PingReq{}, "C0 00"},
      {"pingresp", PingResp{}, "D0 00"},
      {"disconnect", Disconnect{}, "E0 00"},
  };
}

// Starting from a non-empty string shows that encode leaves what is already there alone; the
// packet's own bytes begin at offset 6, after "prefix".
TEST(Encode, EveryPacketGivesItsExactBytes) {
  for (const auto& c : encodings()) {
    std::string out = "prefix";
    encode(c.packet, out);
    // The expected text goes through bytes() and back, so spacing and split literals in the table
    // do not matter.
    EXPECT_EQ(hex(out.substr(6)), hex(bytes(c.hex))) << c.name;
    EXPECT_EQ(out.substr(0, 6), "prefix") << c.name << ": encode appends";
  }
}

// decode has three outcomes: an error for malformed input, an empty optional when more bytes are
// needed, or the packet together with the number of bytes it took. The two asserts tell them apart
// before the pair is read.
TEST(Decode, EveryPacketReadsBackFromItsBytes) {
  for (const auto& c : encodings()) {
    // Eight extra bytes follow the packet. They must neither disturb it nor be counted, hence the
    // `wire.size() - 8` below.
    const std::string wire = bytes(c.hex) + "trailing";
    auto decoded = decode(wire, kNoLimit);
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().text;
    ASSERT_TRUE(*decoded) << c.name;
    EXPECT_TRUE((*decoded)->first == c.packet) << c.name;
    EXPECT_EQ((*decoded)->second, wire.size() - 8) << c.name;
  }
}

// Feeds each proper prefix of each packet to decode. None may be reported as malformed, and none
// may yield a packet early.
TEST(Decode, AStreamFedOneByteAtATimeYieldsEachPacketWhenComplete) {
  std::string stream;
  std::vector<Packet> expected;
  for (const auto& c : encodings()) {
    stream += bytes(c.hex);
    expected.push_back(c.packet);
  }
  std::string buffer;
  std::vector<Packet> seen;
  for (char byte : stream) {
    buffer.push_back(byte);
    auto decoded = decode(buffer, kNoLimit);
    ASSERT_TRUE(decoded) << "after " << hex(buffer) << ": " << decoded.error().text;
    if (!*decoded) continue;
    EXPECT_EQ((*decoded)->second, buffer.size()) << "a packet is taken only once all of it is there";
    seen.push_back(std::move((*decoded)->first));
    // The packet took the whole buffer, as just checked, so clearing it loses nothing and the next
    // byte starts a new packet.
    buffer.clear();
  }
  // A remainder here would mean that the last packet was never recognized as complete.
  EXPECT_TRUE(buffer.empty());
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i] == expected[i]) << encodings()[i].name;
}

TEST(Decode, EmptyBufferNeedsMoreBytes) {
  auto decoded = decode("", kNoLimit);
  ASSERT_TRUE(decoded);
  EXPECT_FALSE(*decoded);
}

// A QoS 0 publish to "t" whose remaining length is exactly `remaining`.
Publish publish_with_remaining(std::size_t remaining) {
  // The 3 is the two-byte topic length plus "t"; QoS 0 adds no packet id. So 127 gives 124 payload
  // bytes, and `remaining` must be at least 3 or the subtraction wraps around.
  return Publish{false, QoS::AtMostOnce, false, "t", 0, std::string(remaining - 3, 'p')};
}

// The remaining length is sent seven bits per byte, lowest group first, with the top bit set while
// more bytes follow. 127 fits in 7F; 128 has a low group of 0 and a carry of 1, giving 80 01. The
// pairs sit on both sides of each step from one to two, three and four bytes.
TEST(RemainingLength, EachSizeBoundaryTakesTheRightNumberOfBytes) {
  struct Case {
    std::size_t remaining;
    const char* header;
  };
  const Case cases[] = {
      {127, "30 7F"},          {128, "30 80 01"},          {16'383, "30 FF 7F"},
      {16'384, "30 80 80 01"}, {2'097'151, "30 FF FF 7F"}, {2'097'152, "30 80 80 80 01"},
  };
  for (const auto& c : cases) {
    const Publish publish = publish_with_remaining(c.remaining);
    std::string out;
    encode(publish, out);
    const std::string header = bytes(c.header);
    EXPECT_EQ(hex(out.substr(0, header.size())), hex(header)) << c.remaining;
    EXPECT_EQ(out.size(), header.size() + c.remaining) << c.remaining;
    // encoded_size has to agree with what encode really wrote, header included.
    EXPECT_EQ(encoded_size(publish), out.size()) << c.remaining;

    auto decoded = decode(out, kNoLimit);
    // Reading the same bytes back shows that the decoder places the steps where the encoder does.
    ASSERT_TRUE(decoded && *decoded) << c.remaining;
    EXPECT_TRUE((*decoded)->first == Packet(publish)) << c.remaining;
    EXPECT_EQ((*decoded)->second, out.size()) << c.remaining;
  }
}

// Four groups of seven bits are the limit, so a fourth length byte that still has its top bit set
// is already an error. The second refused input ends right there: decode must not wait for a fifth
// byte.
TEST(RemainingLength, TheFourByteMaximumIsReadAndAFifthByteIsRefused) {
  // 268,435,455: the largest length four bytes carry; the body is not there yet.
  auto largest = decode(bytes("30 FF FF FF 7F 00 01 74"), kNoLimit);
  ASSERT_TRUE(largest);
  EXPECT_FALSE(*largest);

  for (const char* wire : {"30 FF FF FF FF 01", "30 80 80 80 80"}) {
    auto decoded = decode(bytes(wire), kNoLimit);
    ASSERT_FALSE(decoded) << wire;
    EXPECT_EQ(decoded.error().text, "malformed remaining length") << wire;
  }
}

// The limit covers the whole packet, not just its remaining length. 80 80 80 02 is 2 * 2,097,152 =
// 4,194,304, which alone would equal the limit; one type byte and four length bytes bring it to
// 4,194,309. Refusing it at this point means that an oversized body never has to be buffered.
TEST(MaxPacket, AnnouncedOversizeIsRefusedFromTheFixedHeaderAlone) {
  // Remaining length 4,194,304: five header bytes and no body at all.
  auto decoded = decode(bytes("30 80 80 80 02"), kFourMiB);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "packet of 4194309 bytes is larger than the limit of 4194304 bytes");

  // The largest length four bytes carry, against a 10 KiB limit.
  decoded = decode(bytes("32 FF FF FF 7F"), 10 * 1024);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "packet of 268435460 bytes is larger than the limit of 10240 bytes");
}

// Remaining length 100 plus a two-byte header makes 102, so the limit itself is still allowed.
TEST(MaxPacket, APacketOfExactlyTheLimitIsReadAndOneByteMoreIsNot) {
  std::string at_limit;
  encode(publish_with_remaining(100), at_limit);
  ASSERT_EQ(at_limit.size(), 102u);
  auto decoded = decode(at_limit, 102);
  ASSERT_TRUE(decoded && *decoded);

  std::string over;
  encode(publish_with_remaining(101), over);
  // Only the two header bytes are passed, yet the answer is a refusal and not a request for more.
  decoded = decode(over.substr(0, 2), 102);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().text, "packet of 103 bytes is larger than the limit of 102 bytes");
}

// Checks the limit with a real body, at a size where the remaining length needs all four bytes.
TEST(MaxPacket, AFourMebibytePublishOfEveryByteValueRoundTrips) {
  Publish publish{false, QoS::AtLeastOnce, true, "kesh/team/actor/inbox", 77, {}};
  // Empty, the remaining length takes one byte; at this size it takes four.
  const std::size_t overhead = encoded_size(publish) + 3;
  // The topic has 21 bytes, so the empty packet is 2 + 2 + 21 + 2 = 27 bytes. Three more length
  // bytes make the overhead 30, and the payload fills the rest up to exactly 4 MiB.
  publish.payload.resize(kFourMiB - overhead);
  // 7 is odd, so i * 7 modulo 256 goes through all 256 byte values before it repeats, NUL and
  // bytes above 7F included.
  for (std::size_t i = 0; i < publish.payload.size(); ++i)
    publish.payload[i] = static_cast<char>(i * 7 % 256);
  // Confirms the size arithmetic first; if it were off, the limit checks below would test the
  // wrong boundary.
  ASSERT_EQ(encoded_size(publish), kFourMiB);

  std::string wire;
  encode(publish, wire);
  ASSERT_EQ(wire.size(), kFourMiB);
  auto decoded = decode(wire, kFourMiB);
  ASSERT_TRUE(decoded && *decoded);
  EXPECT_EQ((*decoded)->second, kFourMiB);
  EXPECT_TRUE((*decoded)->first == Packet(publish));

  // Cut one byte short, it is still waited for; one byte over the limit, refused.
  auto partial = decode(std::string_view(wire).substr(0, kFourMiB - 1), kFourMiB);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_FALSE(decode(wire, kFourMiB - 1));
}

// Compares the whole error text, so the order of the decoder's checks matters too: input that
// breaks two rules must report the one listed. Some rows are cut short on purpose. 36 alone is
// enough to see both QoS bits set, and 40 03 is refused for its length before any body has come.
TEST(Decode, MalformedInputFailsWithItsText) {
  struct Case {
    const char* name;
    const char* hex;
    const char* error;
  };
  // Lengths inside a packet are held against the packet's own end. 30 03 00 05 74 announces a
  // five-byte topic with one byte left; 32 04 00 01 74 00 leaves one byte for a two-byte packet
  // id. In the CONNECT rows only the flags byte differs in places: 42 is password 40 with no user
  // name 80, 0A is will QoS 1 with no will 04, and 1E is a will with QoS 3. A new row needs a
  // correct remaining length, unless the length is what it tests.
  const Case cases[] = {
      // fixed header
      {"reserved type 0", "00 00", "reserved packet type 0"},
      {"reserved type 15", "F0 00", "reserved packet type 15"},
      {"publish QoS 3, from the first byte", "36", "invalid QoS 3"},
      {"dup on QoS 0", "38 05 00 01 74 68 69", "DUP flag on a QoS 0 publish"},
      {"pubrel without its flags", "60 02 00 01", "invalid flags 0b0000 for packet type 6"},
      {"subscribe without its flags", "80 06 00 01 00 01 61 00", "invalid flags 0b0000 for packet type 8"},
      {"unsubscribe without its flags", "A0 05 00 01 00 01 61", "invalid flags 0b0000 for packet type 10"},
      {"puback with flags", "42 02 00 01", "invalid flags 0b0010 for packet type 4"},
      {"connack with flags", "21 02 00 00", "invalid flags 0b0001 for packet type 2"},
      {"pingresp with flags", "D8 00", "invalid flags 0b1000 for packet type 13"},
      // lengths
      {"puback of three bytes, from the header", "40 03", "remaining length 3 for packet type 4"},
      {"connack of one byte", "20 01 00", "remaining length 1 for packet type 2"},
      {"unsuback of zero bytes", "B0 00", "remaining length 0 for packet type 11"},
      {"pingresp with a body", "D0 01 00", "remaining length 1 for packet type 13"},
      {"disconnect with a body", "E0 01", "remaining length 1 for packet type 14"},
      {"publish too short for a topic", "30 02 00 01", "remaining length 2 for packet type 3"},
      {"topic longer than the packet", "30 03 00 05 74", "field longer than its packet"},
      {"QoS 1 publish cut inside its packet id", "32 04 00 01 74 00", "packet too short"},
      // topics
      {"empty topic", "32 04 00 00 00 01", "empty topic"},
      {"plus in a publish topic", "30 05 00 03 61 2F 2B", "wildcard in a publish topic"},
      {"hash in a publish topic", "30 03 00 01 23", "wildcard in a publish topic"},
      {"broken UTF-8 in a topic", "30 04 00 02 C3 28", "invalid UTF-8 in topic"},
      {"overlong UTF-8 in a topic", "30 04 00 02 C0 AF", "invalid UTF-8 in topic"},
      {"surrogate in a topic", "30 05 00 03 ED A0 80", "invalid UTF-8 in topic"},
      {"above U+10FFFF in a topic", "30 06 00 04 F4 90 80 80", "invalid UTF-8 in topic"},
      {"cut-off UTF-8 in a topic", "30 04 00 02 61 E2", "invalid UTF-8 in topic"},
      {"NUL in a topic", "30 04 00 02 61 00", "invalid UTF-8 in topic"},
      {"broken UTF-8 in a filter", "82 06 00 01 00 01 FF 00", "invalid UTF-8 in topic filter"},
      // packet ids
      {"QoS 1 publish with packet id 0", "32 05 00 01 74 00 00", "packet id 0"},
      {"puback for packet id 0", "40 02 00 00", "packet id 0"},
      {"suback for packet id 0", "90 03 00 00 00", "packet id 0"},
      // bodies
      {"connack with reserved flags", "20 02 02 00", "reserved connack flags set"},
      {"connack return code 6", "20 02 00 06", "invalid connect return code 6"},
      {"suback return code 3", "90 03 00 01 03", "invalid subscribe return code 3"},
      {"suback without codes", "90 02 00 01", "suback without a return code"},
      {"subscribe without filters", "82 02 00 01", "subscribe without a topic filter"},
      {"subscribe for QoS 3", "82 06 00 01 00 01 61 03", "invalid QoS 3"},
      {"subscribe option bits", "82 06 00 01 00 01 61 04", "reserved subscription option bits set"},
      {"subscribe filter without its QoS", "82 05 00 01 00 01 61", "packet too short"},
      {"unsubscribe without filters", "A2 02 00 01", "unsubscribe without a topic filter"},
      {"connect for another protocol", "10 0F 00 06 4D 51 49 73 64 70 03 02 00 1E 00 01 63",
       "unknown protocol name"},
      {"connect at level 3", "10 0D 00 04 4D 51 54 54 03 02 00 1E 00 01 63", "unsupported protocol level 3"},
      {"connect with the reserved flag", "10 0D 00 04 4D 51 54 54 04 03 00 1E 00 01 63",
       "reserved connect flag set"},
      {"connect with a password and no user", "10 0D 00 04 4D 51 54 54 04 42 00 1E 00 01 63",
       "password without a user name"},
      {"connect with will QoS and no will", "10 0D 00 04 4D 51 54 54 04 0A 00 1E 00 01 63",
       "will flags without a will"},
      {"connect with will QoS 3", "10 12 00 04 4D 51 54 54 04 1E 00 1E 00 01 63 00 01 74 00 00",
       "invalid QoS 3"},
      {"connect with bytes left over", "10 0E 00 04 4D 51 54 54 04 02 00 1E 00 01 63 FF",
       "bytes left over after the packet"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(bytes(c.hex), kNoLimit);
    // Must stay fatal: error() may not be called on a result that holds a value.
    ASSERT_FALSE(decoded) << c.name << " decoded";
    EXPECT_EQ(decoded.error().text, c.error) << c.name;
  }
}

// Default-constructed packets are enough, since the expected name depends only on which
// alternative the variant holds.
TEST(PacketName, NamesEachVariant) {
  struct Case {
    Packet packet;
    std::string_view name;
  };
  const Case cases[] = {
      {Connect{}, "Connect"},         {ConnAck{}, "ConnAck"},       {Publish{}, "Publish"},
      {PubAck{}, "PubAck"},           {PubRec{}, "PubRec"},         {PubRel{}, "PubRel"},
      {PubComp{}, "PubComp"},         {Subscribe{}, "Subscribe"},   {SubAck{}, "SubAck"},
      {Unsubscribe{}, "Unsubscribe"}, {UnsubAck{}, "UnsubAck"},     {PingReq{}, "PingReq"},
      {PingResp{}, "PingResp"},       {Disconnect{}, "Disconnect"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(packet_name(c.packet), c.name);
}

// Strings in a CONNECT carry a two-byte length prefix, so 65,535 bytes is the most a field can
// hold. The full error text is compared, so a message that echoed the field's value, possibly a
// password, would fail.
TEST(CheckConnect, NamesTheOverlongFieldWithoutShowingIt) {
  const std::string long_field(65'536, 's');
  // Will and credentials are both filled in because the setters below write through these
  // optionals.
  Connect connect{"c", 30, true, LastWill{"t", "p", QoS::AtLeastOnce, true}, Credentials{"u", "p"}};
  EXPECT_TRUE(check_connect(connect));

  Connect at_limit = connect;
  // The largest length that still passes, one byte less than `long_field`.
  at_limit.credentials->password = std::string(65'535, 's');
  EXPECT_TRUE(check_connect(at_limit));

  struct Case {
    // A plain function pointer is enough, as the lambdas below capture nothing.
    void (*set)(Connect&, const std::string&);
    const char* error;
  };
  const Case cases[] = {
      {[](Connect& c, const std::string& v) { c.client_id = v; }, "client id longer than 65535 bytes"},
      {[](Connect& c, const std::string& v) { c.last_will->topic = v; },
       "last will topic longer than 65535 bytes"},
      {[](Connect& c, const std::string& v) { c.last_will->payload = v; },
       "last will payload longer than 65535 bytes"},
      {[](Connect& c, const std::string& v) { c.credentials->username = v; },
       "user name longer than 65535 bytes"},
      {[](Connect& c, const std::string& v) { c.credentials->password = v; },
       "password longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so exactly one field is too long and the error can name no other.
    Connect bad = connect;
    c.set(bad, long_field);
    auto checked = check_connect(bad);
    ASSERT_FALSE(checked) << c.error;
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace quorval::mqtt::codec
