// The daemon's own messages in a session: published live on the session's
// topic and stored with the cloud, each step independent of the other.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/collab/session_manager.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

namespace keshd::daemon::collab {
namespace {

namespace asio = boost::asio;
using quorval::transport::publisher::PublisherError;
using quorval::transport::publisher::PublisherResult;
using quorval::transport::publisher::QoS;

// Keeps every publication in order.
class Publications final : public MessagePublisher {
 public:
  // Arguments of one publish call, without the unnamed flag, which no test looks at.
  struct Sent {
    std::string topic;
    std::vector<std::uint8_t> payload;
    bool durable = false;
  };
  std::vector<Sent> sent;
  // When set, publish reports an offline broker but still records the attempt, so a test can tell
  // a failed publication from one never tried.
  bool refuse = false;

  // The record is made before the refusal is looked at; the other way round a refused message
  // would leave no trace in sent.
  asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload, bool,
                                           bool durable) override {
    sent.push_back({std::move(topic), std::move(payload), durable});
    if (refuse) co_return std::unexpected(PublisherError::mqtt("offline"));
    co_return PublisherResult{};
  }
  // The subscription calls are there because the interface asks for them. They succeed and record
  // nothing.
  asio::awaitable<PublisherResult> subscribe(std::string, QoS) override { co_return PublisherResult{}; }
  asio::awaitable<PublisherResult> subscribe_optional(std::string, QoS) override {
    co_return PublisherResult{};
  }
  asio::awaitable<PublisherResult> unsubscribe(std::string) override { co_return PublisherResult{}; }
};

// Joins a SessionManager to a recording publisher and a fake cloud, so that both outlets of one
// emitted message can be compared. Tests script the cloud's answer first, then emit, then look at
// what each side received.
class Emission : public ::testing::Test {
 protected:
  // Makes a plain call out of a coroutine by spawning it on io and driving io until the result is
  // there.
  CloudPersist run(asio::awaitable<CloudPersist> task) {
    return keshd::testing::drive(io, keshd::testing::spawn(io, std::move(task)));
  }

  // Carries no message id, so the id seen later can only come from the manager. Filling each field
  // with its own value, and leaving the reply-to id empty, shows up any two fields that get
  // swapped on the way.
  EmittedMessage reply() {
    return EmittedMessage{.session_id = "s1",
                          .sender_actor_id = "agent-1",
                          .kind = quorval::MessageKind::AGENT_REPLY,
                          .content = "all done",
                          .metadata_json = R"({"mention_actor_ids":["u1"]})",
                          .model = "openai/gpt-5",
                          .turn_id = "t9",
                          .reply_to_message_id = {},
                          .sequence = 4};
  }

  // The one "message.created" event published, decoded.
  quorval::SessionMessageEnvelope published() {
    // Plain EXPECT checks, since an ASSERT returns without a value and cannot be used in a
    // function that returns one. The at(0) throws if nothing was published, where an index would
    // read past the end.
    EXPECT_EQ(publisher->sent.size(), 1u);
    EXPECT_EQ(publisher->sent.at(0).topic, "kesh/t1/session/s1/live");
    EXPECT_TRUE(publisher->sent.at(0).durable);
    // The message is wrapped twice: the payload decodes to a live event, and the body of that
    // event decodes to the message envelope returned here.
    auto live = quorval::LiveEventEnvelope::decode(publisher->sent.at(0).payload);
    EXPECT_TRUE(live);
    EXPECT_EQ(live->event_type, "message.created");
    EXPECT_EQ(live->session_id, "s1");
    EXPECT_EQ(live->actor_id, "agent-1");
    auto body = quorval::SessionMessageEnvelope::decode(live->body);
    EXPECT_TRUE(body);
    return *body;
  }

  asio::io_context io;
  // Must stay above sessions: members are initialised in the order they are declared, and sessions
  // takes this pointer in its initialiser.
  std::shared_ptr<Publications> publisher = std::make_shared<Publications>();
  std::shared_ptr<keshd::testing::FakeBackend> cloud = std::make_shared<keshd::testing::FakeBackend>();
  SessionManager sessions{publisher, "t1", "a1", "agent-1", "/nonexistent"};
  keshd::testing::LogCapture logs;
};

// The manager makes up the message id, so the test reads it from the result and expects the same
// one in the live event and in the cloud call. With two different ids a client could not tell that
// the live and the stored message are one.
TEST_F(Emission, AnAgentReplyIsPublishedLiveAndStoredWithTheCloudUnderOneId) {
  cloud->succeed("insert_message");
  CloudPersist stored = run(sessions.emit_agent_message(reply(), true, cloud));
  ASSERT_EQ(stored.kind, CloudPersist::Kind::Persisted);
  EXPECT_EQ(stored.message_id.size(), 36u);

  quorval::SessionMessageEnvelope body = published();
  ASSERT_TRUE(body.message);
  EXPECT_EQ(body.message->message_id, stored.message_id);
  EXPECT_EQ(body.message->kind, quorval::MessageKind::AGENT_REPLY);
  EXPECT_EQ(body.message->content, "all done");
  EXPECT_EQ(body.message->turn_id, "t9");
  EXPECT_TRUE(body.message->mentions.empty());
  // Taken out of metadata_json, where reply() put "u1"; the message's own mentions list stays
  // empty.
  EXPECT_EQ(body.mention_actor_ids, (std::vector<std::string>{"u1"}));

  // The fake writes the call as one line with semicolons between the values. The empty place
  // between t9 and 4 is the missing reply-to id.
  EXPECT_EQ(cloud->calls(), (std::vector<std::string>{"insert_message:" + stored.message_id +
                                                      ";t1;s1;agent-1;agent_reply;all done;"
                                                      R"({"mention_actor_ids":["u1"]})"
                                                      ";openai/gpt-5;t9;;4"}));
}

// A broker that refuses does not stop the store, and a cloud that fails or is absent does not stop
// the publication. The result tells only of the cloud: the offline broker row still ends as
// Persisted, with the broken publication visible in the log alone.
TEST_F(Emission, EachStepFailsOnItsOwn) {
  struct Case {
    const char* name;
    bool refuse_publish;
    bool cloud_fails;
    bool with_backend;
    bool store_in_cloud;
    CloudPersist::Kind kind;
    // Null where no log line is expected, in which case the log is not checked.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"offline broker", true, false, true, true, CloudPersist::Kind::Persisted, "publish_message failed"},
      {"cloud refuses", false, true, true, true, CloudPersist::Kind::Failed, "backend insert_message failed"},
      {"no backend", false, false, false, true, CloudPersist::Kind::Failed,
       "persist_backend requested but no backend"},
      {"cloud not asked", false, false, true, false, CloudPersist::Kind::NotRequested, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by the rows, so the records of the previous one are wiped before the
    // counts below are taken.
    publisher->sent.clear();
    publisher->refuse = c.refuse_publish;
    cloud->clear_calls();
    if (c.cloud_fails)
      cloud->fail("insert_message", backend::BackendError::validation("bad row"));
    else
      cloud->succeed("insert_message");
    // The log keeps growing over the rows, so the check is for one more line than before and not
    // for a total.
    const int before = c.logged ? logs.count(c.logged) : 0;
    CloudPersist stored =
        run(sessions.emit_agent_message(reply(), c.store_in_cloud, c.with_backend ? cloud : nullptr));
    EXPECT_EQ(stored.kind, c.kind);
    // The live publication is attempted whatever happens to the cloud.
    EXPECT_EQ(publisher->sent.size(), 1u);
    // A refused insert still counts as one call. No call is made if there is no backend or if
    // storing was not asked for.
    EXPECT_EQ(cloud->calls().size(), c.with_backend && c.store_in_cloud ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(logs.count(c.logged), before + 1);
    }
  }
}

// The tee must receive the very bytes sent to the broker, not a second encoding that might differ.
TEST_F(Emission, TheLiveTeeGetsTheSamePublication) {
  auto [tee, receiver] = http::live_events::LiveTeeSender::channel();
  sessions.set_live_tee(tee);
  cloud->succeed("insert_message");
  (void)run(sessions.emit_agent_message(reply(), true, cloud));
  auto copied = receiver.try_receive();
  // get_if gives null when the receive returned something other than an event, so the ASSERT ends
  // the test before the pointer is used.
  auto* event = std::get_if<http::live_events::LiveTeeEvent>(&copied);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->topic, "kesh/t1/session/s1/live");
  EXPECT_EQ(event->payload, publisher->sent.at(0).payload);
}

}  // namespace
}  // namespace keshd::daemon::collab
