/*
 * Checks how an incoming MQTT frame is sorted into a typed message by its topic, and how a
 * message's own id is read from its payload. Small builders encode protobuf messages, which tables
 * then feed to parse_frame and stable_message_id. The two are tested apart because they read
 * different things: parse_frame decodes the payload of runtime commands only, while
 * stable_message_id has to look inside several kinds.
 */
#include "mqtt/subscriber/incoming.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::mqtt::subscriber {
namespace {

using namespace incoming;

// Copies by the view's length, so a view built with an explicit size keeps its NUL bytes.
Bytes raw(std::string_view text) {
  return {text.begin(), text.end()};
}

IncomingFrame frame(std::string topic, Bytes payload, bool retained = false) {
  return IncomingFrame{std::move(topic), std::move(payload), retained};
}

// The ids agree with the topic kesh/t/a/runtime/r1/commands. In the parse table, the row with an
// empty payload is the one that shows that the result's "a" and "r1" come from the topic and not
// from the envelope.
kesh::RuntimeCommandEnvelope command_envelope(std::string command_id) {
  kesh::RuntimeCommandEnvelope envelope;
  envelope.runtime_id = "r1";
  envelope.actor_id = "a";
  envelope.command_id = std::move(command_id);
  return envelope;
}

// Field 1 claims five bytes and the input ends after one.
const Bytes kUndecodable = {0x0A, 0x05, 'x'};

// The detail stays empty here, since no decoder ran that could have reported an error.
Classified unknown() {
  return std::unexpected(Dropped{Dropped::Reason::UnknownTopic, {}});
}

TEST(ParseFrame, ClassifiesByTopicShapeAlone) {
  // Not a valid protobuf message: its first byte would be a tag with field number 0. Rows that
  // carry it therefore pass only if the payload is handed on without being decoded. The explicit
  // length is needed because the leading NUL would otherwise make the view empty.
  const Bytes p = raw(std::string_view("\x00p\xff", 3));
  const auto envelope = command_envelope("c1");
  const Bytes command = envelope.encode_to_bytes();
  struct Case {
    std::string topic;
    Bytes payload;
    // Compared as a whole, so a row checks the names cut out of the topic and the payload as well
    // as the kind.
    Classified expected;
  };
  const std::vector<Case> cases = {
      {"", p, unknown()},
      {"kesh", p, unknown()},
      {"kesh/", p, unknown()},
      {"kesh/t/a/rpc/req", p, RpcRequest{"kesh/t/a/rpc/req", p}},
      {"kesh/t/a/b/c/rpc/req", p, RpcRequest{"kesh/t/a/b/c/rpc/req", p}},
      {"kesh/rpc/req", p, RpcRequest{"kesh/rpc/req", p}},
      {"kesh/t/a/rpc/res", p, RpcResponse{"kesh/t/a/rpc/res", p}},
      {"xesh/t/a/rpc/req", p, unknown()},
      {"KESH/t/a/rpc/req", p, unknown()},
      {"kesh/t/a/rpc/reqx", p, unknown()},
      {"kesh/t/session/s1/live", p, SessionLive{"s1", p}},
      {"kesh/t/session//live", p, SessionLive{"", p}},
      {"kesh/t/session/s1/x/live", p, unknown()},
      {"kesh/t/Session/s1/live", p, unknown()},
      {"kesh/t/session/s1/Live", p, unknown()},
      {"kesh/t/a/inbox", p, Inbox{"a", p}},
      {"kesh/t//inbox", p, Inbox{"", p}},
      {"kesh/t/a/b/inbox", p, unknown()},
      {"kesh/t/a/notify", p, Notify{"a", p}},
      {"kesh/t/a/b/notify", p, unknown()},
      {"kesh/t/sync/knowledge", p, SyncHint{"t", "knowledge", p}},
      {"kesh/t/sync/other", p, unknown()},
      {"kesh/t/sync/knowledge/x", p, unknown()},
      {"kesh/t/a/state", p, unknown()},
      {"x/t/a/runtime/r1/commands", command, RuntimeCommand{"a", "r1", envelope}},
      {"kesh/t/a/runtime/r1/commands", command, RuntimeCommand{"a", "r1", envelope}},
      // An empty payload is a valid envelope with every field empty.
      {"kesh/t/a/runtime/r1/commands", {}, RuntimeCommand{"a", "r1", {}}},
      {"kesh/t/a/runtime/r1/x/commands", command, unknown()},
      {"kesh/t/a/b/runtime/commands", command, unknown()},
      {"kesh/t/a/Runtime/r1/commands", command, unknown()},
  };
  for (const auto& c : cases) {
    const auto original = frame(c.topic, c.payload, true);
    // parse_frame gets its own object, so that a payload moved out of the argument would show up
    // against the untouched original.
    auto copy = original;
    EXPECT_EQ(parse_frame(copy), c.expected) << '"' << c.topic << '"';
    EXPECT_EQ(copy, original) << "the frame is only read";
  }
}

TEST(ParseFrame, AnUndecodableRuntimeCommandIsDroppedWithOneWarning) {
  // The expected text is taken from the decoder itself, so its wording is not fixed here. This
  // runs before the capture starts and cannot add to the lines counted below.
  const std::string error = kesh::RuntimeCommandEnvelope::decode(kUndecodable).error().to_string();
  keshd::testing::LogCapture log;
  const auto classified = parse_frame(frame("kesh/t/a/runtime/r1/commands", kUndecodable));
  ASSERT_FALSE(classified.has_value());
  EXPECT_EQ(classified.error().reason, Dropped::Reason::UndecodablePayload);
  EXPECT_EQ(classified.error().detail, error);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "warning failed to decode RuntimeCommandEnvelope: " + error);

  // Other kinds carry their payload undecoded, so bad bytes pass here.
  EXPECT_TRUE(parse_frame(frame("kesh/t/a/inbox", kUndecodable)).has_value());
  // Still the one line from the command above; the inbox frame added none.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ParseIncoming, ReadsThePublicationAsAFrame) {
  quorval::mqtt::Publish publication;
  publication.topic = "kesh/t/a/notify";
  // The length is given because the first byte is NUL; without it the string would be empty.
  publication.payload = std::string("\x00\x01", 2);
  publication.retain = true;
  publication.qos = quorval::mqtt::QoS::AtLeastOnce;
  publication.pkid = 7;
  EXPECT_EQ(parse_incoming(publication), Classified(Notify{"a", Bytes{0x00, 0x01}}));
  publication.topic = "kesh/t/a/nowhere";
  EXPECT_EQ(parse_incoming(publication), unknown());
}

// An id can sit at two levels: in event_id, or in the message encoded inside body. The rows below
// show that event_id wins ("e1" over "m0") and that an empty one gives way to the inner id ("m1").
Bytes live_event(std::string event_id, Bytes body) {
  quorval::LiveEventEnvelope live;
  live.event_id = std::move(event_id);
  live.event_type = "message.created";
  live.body = std::move(body);
  return live.encode_to_bytes();
}

// nullopt leaves the message out, while an empty string gives a message with an empty id; both
// must end in no stable id. The mention keeps the encoding from being empty, so the case without a
// message still carries real bytes.
Bytes session_message(std::optional<std::string> message_id) {
  quorval::SessionMessageEnvelope envelope;
  if (message_id) {
    envelope.message.emplace();
    envelope.message->message_id = *message_id;
  }
  envelope.mention_actor_ids = {"x"};
  return envelope.encode_to_bytes();
}

// Also serves as the payload of the response row below, where a readable id is present and must
// still be ignored.
Bytes rpc_request(std::string request_id) {
  quorval::RpcRequest request;
  request.request_id = std::move(request_id);
  request.requester_actor_id = "b";
  Bytes out;
  (void)request.encode(out);
  return out;
}

TEST(StableMessageId, IsTheMessagesOwnIdTakenAsItIs) {
  struct Case {
    std::string name;
    std::string topic;
    Bytes payload;
    // nullopt covers an id that is absent or empty, a payload that cannot be decoded, and a kind
    // of message that is not asked for an id. A present id is compared exactly: "Req-1 " keeps its
    // capital and its trailing space.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"request", "kesh/t/a/rpc/req", rpc_request("Req-1 "), "Req-1 "},
      {"request without id", "kesh/t/a/rpc/req", rpc_request(""), std::nullopt},
      {"undecodable request", "kesh/t/a/rpc/req", kUndecodable, std::nullopt},
      {"live event", "kesh/t/session/s1/live", live_event("e1", session_message("m0")), "e1"},
      {"live event without id", "kesh/t/session/s1/live", live_event("", session_message("m1")), "m1"},
      {"live event, body without message", "kesh/t/session/s1/live",
       live_event("", session_message(std::nullopt)), std::nullopt},
      {"live event, message without id", "kesh/t/session/s1/live", live_event("", session_message("")),
       std::nullopt},
      {"live event, undecodable body", "kesh/t/session/s1/live", live_event("", kUndecodable), std::nullopt},
      {"undecodable live event", "kesh/t/session/s1/live", kUndecodable, std::nullopt},
      // Looked at by its topic's pieces only, not its full shape.
      {"live event elsewhere", "other/session/s/live", live_event("e2", {}), "e2"},
      {"notify", "kesh/t/a/notify", session_message("m2"), "m2"},
      {"notify without message", "kesh/t/a/notify", session_message(std::nullopt), std::nullopt},
      {"runtime command", "kesh/t/a/runtime/r1/commands", command_envelope("c1").encode_to_bytes(), "c1"},
      {"runtime command without id", "kesh/t/a/runtime/r1/commands", command_envelope("").encode_to_bytes(),
       std::nullopt},
      {"undecodable runtime command", "kesh/t/a/runtime/r1/commands", kUndecodable, std::nullopt},
      {"response", "kesh/t/a/rpc/res", rpc_request("r9"), std::nullopt},
      {"inbox", "kesh/t/a/inbox", session_message("m3"), std::nullopt},
      {"sync hint", "kesh/t/sync/knowledge", session_message("m4"), std::nullopt},
      {"four bytes", "live", live_event("e3", {}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stable_message_id(frame(c.topic, c.payload)), c.expected);
    // The same message always gets the same id, whether or not the broker
    // delivered it as retained.
    EXPECT_EQ(stable_message_id(frame(c.topic, c.payload, true)), c.expected);
  }
}

}  // namespace
}  // namespace keshd::mqtt::subscriber
