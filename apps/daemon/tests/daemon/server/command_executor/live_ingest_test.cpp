/*
 * Feeds encoded live events to ingest_session_live and checks what reaches the router. The payload
 * is opened in two layers, the live envelope and then the session message in its body, and each
 * layer can refuse it with its own error. Mentions pass through a resolver before the message is
 * routed under the session id given by the caller.
 */
#include "daemon/server/command_executor/live_ingest.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

namespace keshd::daemon::server::command_executor {
namespace {

namespace asio = boost::asio;
using keshd::testing::drive;
using keshd::testing::spawn;

struct Routed {
  std::string session_id;
  std::string message_id;
  std::vector<std::string> mentions;
};

control_socket::Bytes encode(const auto& message) {
  control_socket::Bytes bytes;
  EXPECT_TRUE(message.encode(bytes).has_value());
  return bytes;
}

// Carries a session id different from the "s1" that ingest() passes, so a test can see which of
// the two is used.
control_socket::Bytes live_event(std::string event_type, control_socket::Bytes body) {
  quorval::LiveEventEnvelope live;
  live.event_type = std::move(event_type);
  live.session_id = "envelope-session";
  live.body = std::move(body);
  return encode(live);
}

class LiveIngest : public ::testing::Test {
 protected:
  LiveIngest() {
    // Adds a marker to the ids instead of replacing them, which shows that the resolver's result
    // is what gets routed.
    services_.resolve_mention_actor_ids = [](const std::vector<std::string>& ids, const quorval::Message&) {
      auto resolved = ids;
      resolved.push_back("resolved");
      return resolved;
    };
    services_.route_session_message = [this](std::string session, quorval::Message message,
                                             std::vector<std::string> mentions) -> asio::awaitable<void> {
      routed_.push_back({std::move(session), std::move(message.message_id), std::move(mentions)});
      co_return;
    };
  }

  std::expected<void, std::string> ingest(control_socket::Bytes payload) {
    return drive(io_, spawn(io_, ingest_session_live("s1", std::move(payload), services_)));
  }

  asio::io_context io_;
  LiveIngestServices services_;
  std::vector<Routed> routed_;
};

TEST_F(LiveIngest, AMessageIsRoutedToTheCommandsSessionWithResolvedMentions) {
  quorval::SessionMessageEnvelope body;
  body.message.emplace();
  body.message->message_id = "m1";
  body.mention_actor_ids = {"agent-1"};
  EXPECT_TRUE(ingest(live_event("message.created", encode(body))).has_value());
  ASSERT_EQ(routed_.size(), 1u);
  // The caller's session wins over the envelope's "envelope-session".
  EXPECT_EQ(routed_[0].session_id, "s1");
  EXPECT_EQ(routed_[0].message_id, "m1");
  EXPECT_EQ(routed_[0].mentions, (std::vector<std::string>{"agent-1", "resolved"}));
}

TEST_F(LiveIngest, OtherEventTypesAreAcceptedAndRouteNothing) {
  for (std::string type : {"idea.created", "message.Created", ""}) {
    // The body 0xff is no valid message, so success also shows that the body is left undecoded for
    // other types. The match is case-sensitive: "message.Created" is ignored.
    EXPECT_TRUE(ingest(live_event(type, {0xff})).has_value()) << type;
  }
  EXPECT_TRUE(routed_.empty());
}

TEST_F(LiveIngest, UndecodableOrEmptyEnvelopesAreRefused) {
  auto bad_live = ingest({0x0a, 0x05, 'a'});
  ASSERT_FALSE(bad_live.has_value());
  EXPECT_TRUE(
      bad_live.error().starts_with("LiveEventEnvelope decode failed: failed to decode Protobuf message"))
      << bad_live.error();

  auto bad_body = ingest(live_event("message.created", {0x0a, 0x09, 0x01}));
  ASSERT_FALSE(bad_body.has_value());
  EXPECT_TRUE(bad_body.error().starts_with("SessionMessageEnvelope decode failed: ")) << bad_body.error();

  // Empty bytes are a valid Protobuf message with every field unset, so decoding succeeds and the
  // missing inner message has to be caught separately.
  auto empty = ingest(live_event("message.created", {}));
  EXPECT_EQ(empty, std::unexpected(std::string("SessionMessageEnvelope without inner message")));
  EXPECT_TRUE(routed_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::command_executor
