/*
 * Checks the direct answer to an RPC ping: ping_reply returns a topic and an encoded response, or
 * nothing when the request is not one it may answer. Requests are built with the real encoder, and
 * the answer is compared byte by byte or decoded again. The requester's id plays two parts:
 * trimmed, it names the reply topic; untouched, it is echoed in the payload.
 */
#include "mqtt/fast_liveness/ping_reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::mqtt::fast_liveness {
namespace {

using Bytes = std::vector<std::uint8_t>;

const auto kTopics = *quorval::types::mqtt::Topics::create("t1", "a1");
// Has to match the names in kTopics, since a request on another actor's or team's topic gets no
// reply.
constexpr std::string_view kRequestTopic = "kesh/t1/a1/rpc/req";

// With ping set to false only the method differs, so a missing reply can be put down to the method
// alone.
Bytes request_bytes(std::string requester, bool ping = true) {
  quorval::RpcRequest request;
  request.request_id = "r1";
  request.requester_client_id = "c1";
  request.requester_actor_id = std::move(requester);
  if (ping)
    request.method = quorval::RpcRequest::Ping{};
  else
    request.method = quorval::RpcRequest::FetchPeers{};
  Bytes out;
  (void)request.encode(out);
  return out;
}

Bytes concat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (auto part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(PingReply, AnswersOnTheRequestersResponseTopicByteForByte) {
  const auto reply = ping_reply(kTopics, kRequestTopic, request_bytes(" b "), false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, "kesh/t1/b/rpc/res");
  // request_id "r1", success true, requester_client_id "c1", requester_actor_id
  // " b " as received; no error and no result on the wire.
  const Bytes expected = concat({std::string_view("\x0A\x02r1", 4), std::string_view("\x10\x01", 2),
                                 std::string_view("\x22\x02"
                                                  "c1",
                                                  4),
                                 std::string_view("\x2A\x03 b ", 5)});
  // The tags are 0x0A, 0x10, 0x22 and 0x2A, that is fields 1, 2, 4 and 5. "c1" stands in a literal
  // of its own because "\x02c1" would be read as one long hex escape.
  EXPECT_EQ(reply->payload, expected);
}

TEST(PingReply, TrimsUnicodeWhiteSpaceFromTheRequesterForTheTopicOnly) {
  // U+3000 is three bytes in UTF-8, so trimming ASCII blanks alone would leave it in the topic.
  const std::string requester = "\u3000b\t";
  const auto reply = ping_reply(kTopics, kRequestTopic, request_bytes(requester), false);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, "kesh/t1/b/rpc/res");
  auto response = quorval::RpcResponse::decode(reply->payload);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->requester_actor_id, requester);
  EXPECT_EQ(response->request_id, "r1");
  EXPECT_TRUE(response->success);
  EXPECT_FALSE(response->result.has_value());
}

TEST(PingReply, LeavesEverythingElseToTheOrdinaryRoad) {
  struct Case {
    std::string name;
    std::string topic;
    Bytes payload;
    bool suppressed = false;
  };
  // The row without a method is decodable, unlike the one before it: its bytes are a request with
  // the id "r" and nothing else.
  const std::vector<Case> cases = {
      {"another actor's request topic", "kesh/t1/a2/rpc/req", request_bytes("b")},
      {"another team's request topic", "kesh/t2/a1/rpc/req", request_bytes("b")},
      {"a longer topic", "x/kesh/t1/a1/rpc/req", request_bytes("b")},
      {"support owner present", std::string(kRequestTopic), request_bytes("b"), true},
      {"undecodable", std::string(kRequestTopic), Bytes{0x0A, 0x05, 'x'}},
      {"another method", std::string(kRequestTopic), request_bytes("b", false)},
      {"no method", std::string(kRequestTopic), Bytes{0x0A, 0x01, 'r'}},
      {"empty requester", std::string(kRequestTopic), request_bytes("")},
      {"blank requester", std::string(kRequestTopic), request_bytes(" \t\u3000")},
      // A requester id must not steer the reply to another topic.
      {"requester with a level separator", std::string(kRequestTopic), request_bytes("b/rpc/res/x")},
      {"requester with a wildcard", std::string(kRequestTopic), request_bytes("#")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ping_reply(kTopics, c.topic, c.payload, c.suppressed), std::nullopt) << c.name;
  }
  // The same ping unsuppressed is answered: the flag alone decided above.
  EXPECT_TRUE(ping_reply(kTopics, kRequestTopic, request_bytes("b"), false).has_value());
}

}  // namespace
}  // namespace keshd::mqtt::fast_liveness
