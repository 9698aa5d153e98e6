/*
 * Drives the publishing handles over a real command channel while the test plays the supervisor's
 * end. Each operation starts as a coroutine on an io_context that is polled by hand; the test then
 * takes the queued command, compares it, and answers it, drops it or closes the channel. The
 * caller finishes with the reply or with an error that tells which of these happened. A poll that
 * runs out of work leaves the context stopped, so restart() must come before the next one.
 */
#include "mqtt/publisher/mqtt_publisher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fakes/spawned.hpp"
#include "mqtt/publisher/publisher.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/proto/quorval/broadcast.pb.hpp"

namespace keshd::mqtt::publisher {
namespace {

namespace asio = boost::asio;
using keshd::testing::spawn;
using quorval::mqtt::QoS;
using quorval::transport::publisher::MessagePublisher;
using TransportQoS = quorval::transport::publisher::QoS;
using Pending = std::shared_ptr<keshd::testing::Spawned<PublisherResult>>;

// What a command says, without its reply.
struct Framed {
  // Keeps an unsubscribe apart from a subscribe to the same topic, which could otherwise compare
  // equal.
  std::string kind;
  std::string topic;
  std::string payload;
  bool retain = false;
  // This and the other defaults are what framed() leaves in place for an unsubscribe, so its
  // expected row needs only the kind and the topic.
  QoS qos = QoS::AtMostOnce;
  bool optional = false;
  bool operator==(const Framed&) const = default;
};

// Lets GoogleTest print both sides of a failed comparison. Only the payload's size is shown,
// because payloads may be binary; two payloads of equal length but different content therefore
// print alike.
std::ostream& operator<<(std::ostream& out, const Framed& f) {
  return out << f.kind << " topic=" << f.topic << " payload.size=" << f.payload.size()
             << " retain=" << f.retain << " qos=" << int(f.qos) << " optional=" << f.optional;
}

// The reply is left out because it is a channel end, not part of what is asked for. The final
// std::get throws if the command is none of the three kinds, so a new kind must get a branch of
// its own.
Framed framed(const MqttCommand& command) {
  if (const auto* p = std::get_if<Publish>(&command))
    return {"publish", p->topic, p->payload, p->retain, p->qos};
  if (const auto* s = std::get_if<Subscribe>(&command))
    return {"subscribe", s->topic, "", false, s->qos, s->optional};
  return {"unsubscribe", std::get<Unsubscribe>(command).topic};
}

// Returns a reference into the command, so the command must stay alive while the reply is used.
// The visit compiles only as long as each kind of command has a member named reply.
ReplySender& reply_of(MqttCommand& command) {
  return std::visit([](auto& c) -> ReplySender& { return c.reply; }, command);
}

std::string bytes(std::string_view text) {
  return std::string(text);
}

std::vector<std::uint8_t> vec(std::string_view text) {
  return {text.begin(), text.end()};
}

// Expected topics below spell out these two names: presence goes to kesh/t1/a1/state and a
// notification to kesh/t1/a1/notify.
quorval::types::mqtt::Topics topics() {
  return *quorval::types::mqtt::Topics::create("t1", "a1");
}

// One daemon-side handle over a real command channel, with the supervisor's
// end held by the test.
class MqttPublisherTest : public ::testing::Test {
 protected:
  MqttPublisherTest() {
    auto [handle, receiver] = MqttPublisher::channel();
    publisher = std::make_shared<MqttPublisher>(std::move(handle));
    commands = std::move(receiver);
  }

  // Does not wait. nullopt means either an empty channel or a closed one; a test that must tell
  // them apart asks the receiver directly.
  std::optional<MqttCommand> take() {
    auto command = commands.try_receive();
    if (!command) return std::nullopt;
    return std::move(*command);
  }

  // No thread runs this context, so callers move only inside poll() and a test can look at the
  // state in between.
  asio::io_context io;
  std::shared_ptr<MqttPublisher> publisher;
  CommandReceiver commands;
};

TEST_F(MqttPublisherTest, EveryOperationIsFramedAsOneCommandAndAnsweredByItsReply) {
  Publisher actor(publisher, topics());
  kesh::ActorPresence presence;
  presence.online = true;
  presence.display_name = "box";
  presence.timestamp = 42;
  presence.fast_liveness = true;
  const auto presence_bytes = presence.encode_to_bytes();

  struct Case {
    std::string name;
    // A function instead of the awaitable itself, because awaitables are move-only and can be
    // awaited just once; the constant table could not give them away.
    std::function<asio::awaitable<PublisherResult>()> start;
    Framed expected;
  };
  // The two plain publish rows set both flags alike: true, true gives a retained message at
  // AtLeastOnce, and false, false an unretained one at AtMostOnce.
  const std::vector<Case> cases = {
      {"durable publish",
       [&] { return publisher->publish("kesh/t1/x", vec(std::string_view("\x00\x01\xff", 3)), true, true); },
       {"publish", "kesh/t1/x", bytes(std::string_view("\x00\x01\xff", 3)), true, QoS::AtLeastOnce}},
      {"transient publish",
       [&] { return publisher->publish("kesh/t1/y", vec("p"), false, false); },
       {"publish", "kesh/t1/y", "p", false, QoS::AtMostOnce}},
      {"subscribe",
       [&] { return publisher->subscribe("kesh/t1/+/notify", TransportQoS::AtLeastOnce); },
       {"subscribe", "kesh/t1/+/notify", "", false, QoS::AtLeastOnce, false}},
      {"subscribe_optional",
       [&] { return publisher->subscribe_optional("kesh/t1/+/notify", TransportQoS::AtLeastOnce); },
       {"subscribe", "kesh/t1/+/notify", "", false, QoS::AtLeastOnce, true}},
      {"subscribe at QoS 2",
       [&] { return publisher->subscribe("kesh/t1/#", TransportQoS::ExactlyOnce); },
       {"subscribe", "kesh/t1/#", "", false, QoS::ExactlyOnce, false}},
      {"unsubscribe",
       [&] { return publisher->unsubscribe("kesh/t1/a1/inbox"); },
       {"unsubscribe", "kesh/t1/a1/inbox"}},
      {"publish_message",
       [&] { return actor.publish_message("kesh/t1/z", vec("m"), false); },
       {"publish", "kesh/t1/z", "m", false, QoS::AtLeastOnce}},
      {"publish_actor_presence",
       [&] { return actor.publish_actor_presence(presence); },
       {"publish", "kesh/t1/a1/state", std::string(presence_bytes.begin(), presence_bytes.end()), true,
        QoS::AtLeastOnce}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto caller = spawn(io.get_executor(), c.start());
    // Runs the caller up to the point where its command is queued and it waits for the reply.
    io.poll();
    io.restart();
    EXPECT_FALSE(caller->done()) << "answered before the worker replied";
    auto command = take();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(framed(*command), c.expected);
    EXPECT_FALSE(take().has_value()) << "one operation, one command";
    EXPECT_TRUE(reply_of(*command).send(CommandResult{}));
    io.poll();
    io.restart();
    ASSERT_TRUE(caller->done());
    EXPECT_TRUE(caller->value().has_value());
  }
}

TEST_F(MqttPublisherTest, NotifyCarriesTheEventTypeAndSendingTimeOnTheActorsNotifyTopic) {
  Publisher actor(publisher, topics());
  // Taken before the coroutine can run and floored to whole seconds, the unit of sent_at. A start
  // at 10.7 s and a send at 10.9 s both count as 10, so the lower bound below holds.
  const auto before =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto caller = spawn(io.get_executor(), actor.publish_notify("workspaces.changed", ""));
  io.poll();
  io.restart();
  const auto after =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto command = take();
  ASSERT_TRUE(command.has_value());
  const auto seen = framed(*command);
  EXPECT_EQ(seen.kind, "publish");
  EXPECT_EQ(seen.topic, "kesh/t1/a1/notify");
  EXPECT_FALSE(seen.retain);
  EXPECT_EQ(seen.qos, QoS::AtLeastOnce);

  const std::vector<std::uint8_t> payload(seen.payload.begin(), seen.payload.end());
  auto notify = quorval::Notify::decode(payload);
  ASSERT_TRUE(notify.has_value());
  EXPECT_EQ(notify->event_type, "workspaces.changed");
  EXPECT_GE(notify->sent_at, before);
  EXPECT_LE(notify->sent_at, after);
  // The empty hint is not on the wire: field 1, then field 3.
  quorval::Notify expected{.event_type = "workspaces.changed", .sent_at = notify->sent_at};
  // The received time is put into the expected message, so the whole payload can be compared even
  // though the clock is real.
  EXPECT_EQ(payload, expected.encode_to_bytes());
  EXPECT_EQ(payload.at(0), 0x0A);
  // Field 1 takes a tag byte, a length byte and the 18 characters of "workspaces.changed", so the
  // next tag is at offset 20. 0x18 is field 3 as a varint (3 * 8 + 0); a hint written as an empty
  // field 2 would show its own tag here.
  EXPECT_EQ(payload.at(2 + 18), 0x18);

  reply_of(*command).send(CommandResult{});
  io.poll();
  EXPECT_TRUE(caller->value().has_value());
}

TEST_F(MqttPublisherTest, TheWorkersErrorIsPassedOnUnchanged) {
  auto caller = spawn(io.get_executor(), publisher->publish("kesh/t1/x", vec("p"), false, false));
  io.poll();
  io.restart();
  auto command = take();
  ASSERT_TRUE(command.has_value());
  reply_of(*command).send(std::unexpected(PublisherError::mqtt("request queue full")));
  io.poll();
  ASSERT_TRUE(caller->done());
  ASSERT_FALSE(caller->value().has_value());
  EXPECT_EQ(caller->value().error().kind(), PublisherError::Kind::Mqtt);
  EXPECT_EQ(caller->value().error().message(), "mqtt client error: request queue full");
}

TEST_F(MqttPublisherTest, ACommandDroppedUnansweredFailsItsCaller) {
  auto caller = spawn(io.get_executor(), publisher->subscribe("kesh/t1/#", TransportQoS::AtLeastOnce));
  io.poll();
  io.restart();
  {
    // The inner scope destroys the command together with its reply sender. That alone has to wake
    // the caller, which would otherwise wait forever.
    auto command = take();
    ASSERT_TRUE(command.has_value());
  }
  io.poll();
  ASSERT_TRUE(caller->done());
  ASSERT_FALSE(caller->value().has_value());
  EXPECT_EQ(caller->value().error().kind(), PublisherError::Kind::Unavailable);
  EXPECT_EQ(caller->value().error().message(), "transport unavailable: MQTT worker dropped the command");
}

TEST_F(MqttPublisherTest, EveryOperationFailsAtOnceOnceTheSupervisorIsGone) {
  // Closed before any operation starts, so a single poll must finish each of them: there is no
  // reply to wait for.
  commands.close();
  Publisher actor(publisher, topics());
  const std::vector<std::function<asio::awaitable<PublisherResult>()>> operations = {
      [&] { return publisher->publish("kesh/t1/x", vec("p"), true, true); },
      [&] { return publisher->publish("kesh/t1/x", vec("p"), false, false); },
      [&] { return publisher->subscribe("kesh/t1/#", TransportQoS::AtMostOnce); },
      [&] { return publisher->subscribe_optional("kesh/t1/#", TransportQoS::AtMostOnce); },
      [&] { return publisher->unsubscribe("kesh/t1/#"); },
      [&] { return actor.publish_notify("workspaces.changed", ""); },
  };
  for (const auto& start : operations) {
    auto caller = spawn(io.get_executor(), start());
    io.poll();
    io.restart();
    ASSERT_TRUE(caller->done());
    ASSERT_FALSE(caller->value().has_value());
    EXPECT_EQ(caller->value().error().kind(), PublisherError::Kind::Unavailable);
    EXPECT_EQ(caller->value().error().message(), "transport unavailable: MQTT supervisor is shutting down");
  }
}

// Starts as many publishes as the channel holds and runs them until their commands are queued,
// topics q/0 upwards in order. The returned callers are all still unanswered.
std::vector<Pending> fill(asio::io_context& io, MqttPublisher& publisher) {
  std::vector<Pending> callers;
  for (std::size_t i = 0; i < kCommandCapacity; ++i)
    callers.push_back(spawn(io.get_executor(), publisher.publish("q/" + std::to_string(i), {}, false, true)));
  io.poll();
  io.restart();
  return callers;
}

TEST_F(MqttPublisherTest, AFullChannelMakesTheNextCallerWaitForASlot) {
  auto queued = fill(io, *publisher);
  // With no slot left this caller is held up in sending: its command is not in the channel yet.
  auto late = spawn(io.get_executor(), publisher->publish("q/late", {}, false, true));
  io.poll();
  io.restart();

  auto first = take();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(framed(*first).topic, "q/0");
  io.poll();
  io.restart();
  // The late command entered behind the 2,047 still queued, in order.
  std::vector<MqttCommand> rest;
  while (auto command = take())
    rest.push_back(std::move(*command));
  // One command was taken and the late one moved in: 2,048 - 1 + 1 is the full capacity again.
  ASSERT_EQ(rest.size(), kCommandCapacity);
  EXPECT_EQ(framed(rest.front()).topic, "q/1");
  EXPECT_EQ(framed(rest.back()).topic, "q/late");
  // Getting a slot is not an answer; the caller still waits for its reply.
  EXPECT_FALSE(late->done());
  reply_of(rest.back()).send(CommandResult{});
  io.poll();
  ASSERT_TRUE(late->done());
  EXPECT_TRUE(late->value().has_value());
}

TEST_F(MqttPublisherTest, SupervisorEndingWithAFullChannelFailsQueuedAndWaitingCallers) {
  auto queued = fill(io, *publisher);
  auto late = spawn(io.get_executor(), publisher->publish("q/late", {}, false, true));
  io.poll();
  io.restart();
  ASSERT_FALSE(late->done());

  // Closing hits the two groups at different points. The late caller never got its command in and
  // learns that the supervisor is ending; the queued commands are discarded with their replies, so
  // their callers see a dropped command.
  commands.close();
  io.poll();
  ASSERT_TRUE(late->done());
  ASSERT_FALSE(late->value().has_value());
  // detail() is the bare text, without the "transport unavailable: " that message() puts in front.
  EXPECT_EQ(late->value().error().detail(), "MQTT supervisor is shutting down");
  for (const auto& caller : queued) {
    ASSERT_TRUE(caller->done());
    ASSERT_FALSE(caller->value().has_value());
    EXPECT_EQ(caller->value().error().detail(), "MQTT worker dropped the command");
  }
}

TEST_F(MqttPublisherTest, CopiesShareOneSendingSide) {
  auto copy = std::make_shared<MqttPublisher>(*publisher);
  // Only the original handle goes away. The channel must stay open for as long as the copy lives.
  publisher.reset();
  auto caller = spawn(io.get_executor(), copy->unsubscribe("kesh/t1/#"));
  io.poll();
  io.restart();
  auto command = take();
  ASSERT_TRUE(command.has_value());
  reply_of(*command).send(CommandResult{});
  io.poll();
  EXPECT_TRUE(caller->value().has_value());

  // Once the last copy is gone the supervisor sees the channel end.
  copy.reset();
  // Checked on the receiver itself, because take() would return nullopt for a merely empty channel
  // too.
  EXPECT_EQ(commands.try_receive().error(), keshd::core::sync::TryReceiveError::Closed);
}

}  // namespace
}  // namespace keshd::mqtt::publisher
