/*
 * Checks what SessionMessaging does with an incoming MQTT message and which disposition it
 * returns: Ack, DeadLetter or RetryLater. The helpers build encoded payloads, handle passes them
 * to handle_incoming, and the callbacks given in MessagingDeps record what was routed, run or
 * stored. Inbound covers requests, live events and runtime commands against one instance built in
 * its constructor. MembershipRefresh builds a new instance per call, because its store callback
 * carries the error to inject. Published replies are read back from the fixture's
 * RecordingPublisher.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/messaging/adapters.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "messaging_fixture.hpp"

namespace keshd::daemon::server::messaging::testing {
namespace {

namespace incoming = mqtt::subscriber::incoming;
namespace disposition = mqtt::supervisor::disposition;

std::vector<std::uint8_t> rpc_request(std::string id, std::string requester) {
  quorval::RpcRequest request;
  request.request_id = std::move(id);
  request.requester_actor_id = std::move(requester);
  request.method = quorval::RpcRequest::Ping{};
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(request.encode(bytes));
  return bytes;
}

// The body is wrapped as it stands and isn't checked, so tests can put broken bytes inside a valid
// envelope and reach the second decoding step.
std::vector<std::uint8_t> live_payload(std::string event_type, std::vector<std::uint8_t> body) {
  quorval::LiveEventEnvelope live;
  live.event_id = "e1";
  live.event_type = std::move(event_type);
  live.body = std::move(body);
  return live.encode_to_bytes();
}

// Mentions can travel in two places, the envelope's mention_actor_ids and the message's
// metadata_json; the default leaves the envelope list empty so that the metadata is what counts.
std::vector<std::uint8_t> session_message(std::string metadata, std::vector<std::string> mentions = {}) {
  quorval::SessionMessageEnvelope envelope;
  quorval::Message message;
  message.message_id = "m1";
  message.content = "hello";
  message.metadata_json = std::move(metadata);
  envelope.message = std::move(message);
  envelope.mention_actor_ids = std::move(mentions);
  return envelope.encode_to_bytes();
}

class Inbound : public Messaging {
 protected:
  // Starts from the fixture's deps and adds the three callbacks under test. They capture this, so
  // routed_ must not outlive the fixture that owns it, and the flag and lists are read or written
  // when a message is handled, not here.
  Inbound() {
    MessagingDeps routed = deps();
    routed.support_mode = [this] { return support_mode_; };
    routed.route_session_message = [this](std::string session, quorval::Message message,
                                          std::vector<std::string> mentions) -> boost::asio::awaitable<void> {
      // One string per routed message keeps the comparison short: session s1, message m1 and
      // mentions a1 and b give "s1 m1 [a1,b]".
      routes_.push_back(session + " " + message.message_id + " [" + join(mentions) + "]");
      co_return;
    };
    routed.handle_agent_command = [this](kesh::RuntimeCommandEnvelope envelope,
                                         std::string agent_id) -> boost::asio::awaitable<void> {
      commands_.push_back(agent_id + " " + envelope.command_id);
      co_return;
    };
    routed_ = std::make_unique<SessionMessaging>(std::move(routed));
  }

  static std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids)
      out += (out.empty() ? "" : ",") + id;
    return out;
  }

  InboundOutcome handle(IncomingMessage message) { return run(routed_->handle_incoming(std::move(message))); }

  bool support_mode_ = false;
  std::vector<std::string> routes_;
  std::vector<std::string> commands_;
  std::unique_ptr<SessionMessaging> routed_;
};

TEST_F(Inbound, AnRpcRequestIsDispatchedAndAnsweredOnTheRequestersResponseTopic) {
  EXPECT_EQ(handle(incoming::RpcRequest{"kesh/t1/a1/rpc/req", rpc_request("r1", "desk")}),
            InboundOutcome(disposition::Ack{}));
  ASSERT_EQ(dispatched_.size(), 1u);
  ASSERT_EQ(publisher_->published.size(), 1u);
  // The request arrived on a1's topic, but the answer goes to the actor named inside the payload,
  // so requester desk gives kesh/t1/desk/rpc/res.
  EXPECT_EQ(publisher_->published[0].topic, "kesh/t1/desk/rpc/res");
  EXPECT_TRUE(publisher_->published[0].durable);
  EXPECT_FALSE(publisher_->published[0].retain);
  const quorval::RpcResponse response = *quorval::RpcResponse::decode(publisher_->published[0].payload);
  EXPECT_EQ(response.request_id, "r1");
  EXPECT_TRUE(response.success);
}

TEST_F(Inbound, RpcRequestsThatMustNotBeServedAreAcknowledgedUnanswered) {
  struct Case {
    const char* name;
    std::string topic;
    std::vector<std::uint8_t> payload;
  };
  const std::vector<Case> cases = {
      {"another actor", "kesh/t1/other/rpc/req", rpc_request("r1", "desk")},
      {"undecodable", "kesh/t1/a1/rpc/req", {0xff, 0xff, 0xff}},
      // A requester id holding topic syntax would aim the answer at other topics.
      {"requester is no topic level", "kesh/t1/a1/rpc/req", rpc_request("r1", "desk/#")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(handle(incoming::RpcRequest{c.topic, c.payload}), InboundOutcome(disposition::Ack{})) << c.name;
    // Neither list is cleared between cases, so a request wrongly served in one case also fails
    // the ones after it.
    EXPECT_TRUE(dispatched_.empty()) << c.name;
    EXPECT_TRUE(publisher_->published.empty()) << c.name;
  }
}

TEST_F(Inbound, SupportModeRefusesBrokerRequestsWithoutDispatching) {
  // The callback reads this flag at handling time, so setting it after construction still takes
  // effect.
  support_mode_ = true;
  handle(incoming::RpcRequest{"kesh/t1/a1/rpc/req", rpc_request("r1", "desk")});
  EXPECT_TRUE(dispatched_.empty());
  ASSERT_EQ(publisher_->published.size(), 1u);
  const quorval::RpcResponse response = *quorval::RpcResponse::decode(publisher_->published[0].payload);
  // The refusal is still a full response: it echoes the request and requester ids, so the caller
  // can match it to what it sent.
  EXPECT_EQ(response.request_id, "r1");
  EXPECT_EQ(response.requester_actor_id, "desk");
  EXPECT_FALSE(response.success);
  EXPECT_EQ(response.error, "support_mode: this agent only takes requests from its own machine");
}

// The acp.event row has an undecodable body and is still acknowledged, so a live event's type
// decides whether its body matters.
TEST_F(Inbound, DecodeFailuresDeadLetterAndEverythingElseIsAcknowledged) {
  struct Case {
    const char* name;
    IncomingMessage message;
    InboundOutcome outcome;
  };
  // Encodes to valid bytes but holds no message, which is a different failure from a body that
  // can't be decoded.
  quorval::SessionMessageEnvelope empty_envelope;
  const std::vector<Case> cases = {
      {"bad notify", incoming::Notify{"a1", {0xff}}, disposition::DeadLetter{}},
      {"bad live", incoming::SessionLive{"s1", {0xff}}, disposition::DeadLetter{"invalid LiveEventEnvelope"}},
      {"bad session message", incoming::SessionLive{"s1", live_payload("message.created", {0xff})},
       disposition::DeadLetter{}},
      {"no message",
       incoming::SessionLive{"s1", live_payload("message.created", empty_envelope.encode_to_bytes())},
       disposition::DeadLetter{"SessionMessageEnvelope has no message"}},
      {"other live type", incoming::SessionLive{"s1", live_payload("acp.event", {0xff})}, disposition::Ack{}},
      {"notify",
       incoming::Notify{"a1", quorval::Notify{.event_type = "membership.refresh"}.encode_to_bytes()},
       disposition::Ack{}},
      {"inbox for another actor", incoming::Inbox{"other", {}}, disposition::Ack{}},
      {"sync hint", incoming::SyncHint{"t1", "knowledge", {}}, disposition::Ack{}},
      {"rpc response", incoming::RpcResponse{"kesh/t1/a1/rpc/res", {}}, disposition::Ack{}},
  };
  for (const Case& c : cases) {
    const InboundOutcome outcome = handle(c.message);
    // The variant alternative is compared first and with ASSERT, because the std::get below would
    // throw on an outcome of another kind.
    ASSERT_EQ(outcome.index(), c.outcome.index()) << c.name;
    const auto* dead = std::get_if<disposition::DeadLetter>(&c.outcome);
    // An empty expected reason means the text isn't compared, as for the bad Notify row; its
    // prefix is checked after the loop.
    if (dead != nullptr && !dead->reason.empty()) {
      EXPECT_EQ(std::get<disposition::DeadLetter>(outcome).reason, dead->reason) << c.name;
    }
  }
  const auto notify = handle(incoming::Notify{"a1", {0xff}});
  EXPECT_TRUE(std::get<disposition::DeadLetter>(notify).reason.starts_with("invalid Notify: "))
      << "notify reason";
  const auto body = handle(incoming::SessionLive{"s1", live_payload("message.created", {0xff})});
  EXPECT_TRUE(std::get<disposition::DeadLetter>(body).reason.starts_with("invalid SessionMessageEnvelope: "));
  EXPECT_TRUE(routes_.empty());
}

TEST_F(Inbound, ASessionMessageIsRoutedWithTheEnvelopesMentionsElseTheMetadatas) {
  // Envelope mentions win: a1 and b are used and the metadata's x is ignored.
  handle(incoming::SessionLive{
      "s1", live_payload("message.created", session_message(R"({"mention_actor_ids":["x"]})", {"a1", "b"}))});
  // With no envelope mentions the metadata list is used, and its non-string entry is skipped, so
  // ["a1",3,"c"] becomes a1 and c.
  handle(incoming::SessionLive{
      "s1", live_payload("message.created", session_message(R"({"mention_actor_ids":["a1",3,"c"]})"))});
  // Metadata that isn't JSON costs the message its mentions, not its delivery.
  handle(incoming::SessionLive{"s1", live_payload("message.created", session_message("not json"))});
  EXPECT_EQ(routes_, (std::vector<std::string>{"s1 m1 [a1,b]", "s1 m1 [a1,c]", "s1 m1 []"}));
}

TEST_F(Inbound, RuntimeCommandsGoToTheResolvedAgentOnly) {
  // Registers s1 as a runtime so that the address s1 resolves; gone is never registered.
  add("s1");
  keshd::testing::LogCapture logs;
  kesh::RuntimeCommandEnvelope envelope;
  envelope.command_id = "c1";
  EXPECT_EQ(handle(incoming::RuntimeCommand{"a1", "s1", envelope}), InboundOutcome(disposition::Ack{}));
  // An unresolvable address is acknowledged and dropped with a warning instead of being retried or
  // dead-lettered.
  EXPECT_EQ(handle(incoming::RuntimeCommand{"a1", "gone", envelope}), InboundOutcome(disposition::Ack{}));
  EXPECT_EQ(commands_, (std::vector<std::string>{"s1 c1"}));
  EXPECT_NE(logs.text().find("runtime command address resolved to no agent; dropping addressed=gone"),
            std::string::npos);
}

TEST_F(Inbound, TheRoutesAdapterChecksThenHandles) {
  const mqtt_inbound::InboundRoutes routes = inbound_routes(*routed_);
  EXPECT_TRUE(routes.validate_inbound_message(incoming::Notify{"a1", {0xff}}).has_value());
  EXPECT_EQ(run(routes.handle_incoming(incoming::SyncHint{"t1", "knowledge", {}})),
            InboundOutcome(disposition::Ack{}));
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing

namespace keshd::daemon::server::messaging::testing {
namespace {

class MembershipRefresh : public Messaging {
 protected:
  // Sends one membership.refresh notify through a SessionMessaging of its own. An insert_error of
  // nullopt makes the store succeed, a string makes it fail with that text. The callback is a
  // coroutine lambda, whose captures live in the closure and not in the coroutine frame; the local
  // messaging object holds the closure until run returns.
  InboundOutcome refresh(std::string hint, std::optional<std::string> insert_error) {
    MessagingDeps with_cloud = deps();
    with_cloud.backend = cloud_;
    with_cloud.insert_session_from_backend =
        [this, insert_error](backend::records::BackendSessionAndParticipants session)
        -> boost::asio::awaitable<std::expected<void, std::string>> {
      // Recorded before the injected error is returned, so inserted_ lists attempts, not
      // successes.
      inserted_.push_back(session.session.session_id);
      if (insert_error) co_return std::unexpected(*insert_error);
      co_return std::expected<void, std::string>{};
    };
    SessionMessaging messaging(std::move(with_cloud));
    quorval::Notify notify{.event_type = "membership.refresh", .refresh_hint = std::move(hint)};
    return run(messaging.handle_incoming(incoming::Notify{"a1", notify.encode_to_bytes()}));
  }

  std::shared_ptr<keshd::testing::FakeBackend> cloud_ = std::make_shared<keshd::testing::FakeBackend>();
  std::vector<std::string> inserted_;
};

backend::records::BackendSessionAndParticipants cloud_session(std::string id) {
  backend::records::BackendSessionAndParticipants session;
  session.session.session_id = std::move(id);
  return session;
}

TEST_F(MembershipRefresh, AnEmptyHintIsAcknowledgedWithoutAskingTheCloud) {
  EXPECT_EQ(refresh("", std::nullopt), InboundOutcome(disposition::Ack{}));
  EXPECT_TRUE(cloud_->calls().empty());
}

TEST_F(MembershipRefresh, TheNamedSessionIsFetchedAndStored) {
  cloud_->answer("fetch_session_with_participants", cloud_session("s9"));
  EXPECT_EQ(refresh("s9", std::nullopt), InboundOutcome(disposition::Ack{}));
  EXPECT_EQ(inserted_, std::vector<std::string>{"s9"});
}

TEST_F(MembershipRefresh, AFailedFetchOrStoreIsRetriedLater) {
  keshd::testing::LogCapture logs;
  // Even a not_found error from the cloud leads to a retry.
  cloud_->fail("fetch_session_with_participants", backend::BackendError::not_found("gone"));
  EXPECT_EQ(refresh("s9", std::nullopt), InboundOutcome(disposition::RetryLater{}));
  EXPECT_TRUE(inserted_.empty());
  cloud_->answer("fetch_session_with_participants", cloud_session("s9"));
  EXPECT_EQ(refresh("s9", "disk full"), InboundOutcome(disposition::RetryLater{}));
  EXPECT_NE(logs.text().find("warning failed to fetch cloud session after membership.refresh notify"),
            std::string::npos);
  EXPECT_NE(logs.text().find("warning failed to ingest cloud session after membership.refresh notify "
                             "err=\"disk full\" actor_id=a1 session_id=s9"),
            std::string::npos)
      << logs.text();
}

TEST_F(MembershipRefresh, WithoutASessionManagerTheFetchedSessionIsDropped) {
  // The session_manager callback reads sessions_ on each call, so it now yields null. The result
  // is Ack, not RetryLater, and the store callback isn't run.
  sessions_.reset();
  cloud_->answer("fetch_session_with_participants", cloud_session("s9"));
  EXPECT_EQ(refresh("s9", std::nullopt), InboundOutcome(disposition::Ack{}));
  EXPECT_TRUE(inserted_.empty());
}

}  // namespace
}  // namespace keshd::daemon::server::messaging::testing
