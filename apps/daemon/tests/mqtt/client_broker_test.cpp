/*
 * Connects MQTT clients to a mosquitto broker and checks the will message that the broker sends
 * out and the credentials that reach it. Each test starts a broker and an io_context, creates its
 * clients, spawns a coroutine on them and drives the context until that coroutine is done. The
 * coroutines borrow the clients through plain pointers, so the clients must outlive the run. They
 * hand back results instead of asserting, and the test body checks these afterwards.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "fakes/spawned.hpp"
#include "mqtt/client/mqtt_client.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/testing/mosquitto_broker.hpp"

namespace keshd::mqtt::client {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using keshd::testing::spawn;
using quorval::mqtt::ConnectionError;
using quorval::mqtt::Event;
using quorval::mqtt::Incoming;

// Only a guard against a hang: nothing here is measured.
constexpr auto kGuard = 30s;

// Runs the io_context until the task is done (the clients keep it busy
// otherwise), or the guard passes.
template <class T>
void run_until_done(asio::io_context& io, const std::shared_ptr<keshd::testing::Spawned<T>>& task) {
  // Taken once, so the 30 seconds cover the whole run and do not start again with each handler.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  // One handler at a time, so that done() is looked at in between. Running out of time is not
  // reported here: callers must assert done() before they read the value.
  while (!task->done() && std::chrono::steady_clock::now() < deadline)
    io.run_one_until(deadline);
}

config::DaemonConfig config_for(const quorval::testing::MosquittoBroker& broker, std::string actor) {
  config::DaemonConfig config;
  config.actor.id = std::move(actor);
  // The name comes from the first character of the id: "aaaaaaaa-1" gives "box a", which the
  // will's display name is compared with later.
  config.actor.name = "box " + config.actor.id.substr(0, 1);
  config.active_team = "t1";
  config.mqtt.broker_url = broker.tcp_url();
  return config;
}

template <class Packet>
bool is_incoming(const Event& event) {
  // get_if gives null for an event of another kind, which then simply does not match.
  const auto* incoming = std::get_if<Incoming>(&event);
  return incoming && std::holds_alternative<Packet>(incoming->packet);
}

// The first event the predicate accepts, or the first connection error.
asio::awaitable<std::expected<Event, ConnectionError>> poll_until(quorval::mqtt::EventLoop& events,
                                                                  std::function<bool(const Event&)> wanted) {
  for (;;) {
    auto event = co_await events.poll();
    // The error is tested first, since there is no event to hand to the predicate then. Events
    // that do not match are dropped, so a later call cannot find them again.
    if (!event || wanted(*event)) co_return event;
  }
}

// What watch_will got to before it stopped: a step that failed leaves its own field and the later
// ones empty, and a failed connection puts its error text in connack_failure.
struct WillSeen {
  std::string connack_failure;
  std::optional<quorval::mqtt::Publish> will;
  std::optional<quorval::mqtt::Publish> kept;  // sent again to a new subscription
};

// A watcher subscribes to the subject's state topic; the subject's
// connection then dies without a DISCONNECT.
asio::awaitable<WillSeen> watch_will(MqttClient* subject, MqttClient* watcher) {
  WillSeen seen;
  // One after the other: the subject, and with it its will, is known to the broker before the
  // watcher connects.
  for (MqttClient* client : {subject, watcher}) {
    auto connack = co_await poll_until(client->events, is_incoming<quorval::mqtt::ConnAck>);
    if (!connack) {
      seen.connack_failure = connack.error().display();
      co_return seen;
    }
  }
  (void)watcher->requests.try_subscribe(subject->topics.actor_state(), quorval::mqtt::QoS::AtLeastOnce);
  // The subscription must stand before the subject's connection dies. Otherwise the first Publish
  // could be the stored copy of the will and not its live delivery.
  auto suback = co_await poll_until(watcher->events, is_incoming<quorval::mqtt::SubAck>);
  if (!suback) co_return seen;
  subject->events.close();
  auto will = co_await poll_until(watcher->events, is_incoming<quorval::mqtt::Publish>);
  if (!will) co_return seen;
  seen.will = std::get<quorval::mqtt::Publish>(std::get<Incoming>(*will).packet);
  // Subscribing anew replays the retained message of the topic.
  (void)watcher->requests.try_subscribe(subject->topics.actor_state(), quorval::mqtt::QoS::AtLeastOnce);
  // The second SubAck is not waited for; poll_until passes over it if it comes before the Publish.
  auto kept = co_await poll_until(watcher->events, is_incoming<quorval::mqtt::Publish>);
  if (kept) seen.kept = std::get<quorval::mqtt::Publish>(std::get<Incoming>(*kept).packet);
  co_return seen;
}

TEST(MqttClientBroker, ADeadConnectionLeavesTheRetainedOfflinePresence) {
  auto broker = quorval::testing::MosquittoBroker::start({.user = quorval::testing::BrokerUser{"u1", "p1"}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  asio::io_context io;
  // The presence carries whole seconds, so the bounds are cut down in the same way. A will built
  // at 10.7 s is stamped 10, which a lower bound of 10.5 would reject.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto subject = MqttClient::create(config_for(*broker, "aaaaaaaa-1"), "u1", "p1", io.get_executor());
  // The watcher's configured credential wins over its fallback pair.
  auto watcher_config = config_for(*broker, "bbbbbbbb-2");
  watcher_config.mqtt.username = "u1";
  watcher_config.mqtt.password = "p1";
  auto watcher = MqttClient::create(watcher_config, "nobody", "wrong", io.get_executor());
  ASSERT_TRUE(subject.has_value());
  ASSERT_TRUE(watcher.has_value());
  // Read before anything connects: the will is stamped when the client is created, not when its
  // connection dies.
  const auto after = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  auto seen = spawn(io.get_executor(), watch_will(&*subject, &*watcher));
  run_until_done(io, seen);
  ASSERT_TRUE(seen->done()) << broker->log();
  // Compared as text, so that a refused connection shows its reason in the test output.
  ASSERT_EQ(seen->value().connack_failure, "");
  ASSERT_TRUE(seen->value().will.has_value()) << broker->log();
  const auto& will = *seen->value().will;
  EXPECT_EQ(will.topic, "kesh/t1/aaaaaaaa-1/state");
  const std::vector<std::uint8_t> payload(will.payload.begin(), will.payload.end());
  auto presence = kesh::ActorPresence::decode(payload);
  ASSERT_TRUE(presence.has_value());
  EXPECT_FALSE(presence->online);
  EXPECT_EQ(presence->display_name, "box a");
  EXPECT_GE(presence->timestamp, before.time_since_epoch().count());
  EXPECT_LE(presence->timestamp, after.time_since_epoch().count());
  ASSERT_TRUE(seen->value().kept.has_value()) << broker->log();
  // The flag is checked on the second copy only. A broker clears it when it forwards a message to
  // a subscription that already stands, and sets it on a stored message sent to a new one.
  EXPECT_TRUE(seen->value().kept->retain);
  EXPECT_EQ(seen->value().kept->payload, will.payload);
}

// Polls a single time. An event of whatever kind gives "connected", so a login that wrongly
// succeeds shows up as a readable mismatch.
asio::awaitable<std::string> first_failure(MqttClient* client) {
  auto connack = co_await client->events.poll();
  co_return connack ? std::string("connected") : connack.error().display();
}

TEST(MqttClientBroker, AConfiguredPasswordIsSentInPlaceOfTheFallback) {
  auto broker = quorval::testing::MosquittoBroker::start({.user = quorval::testing::BrokerUser{"u1", "p1"}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message;
  asio::io_context io;
  auto config = config_for(*broker, "cccccccc-3");
  // Only the password is configured, so the pair sent is "u1" and "stale". The fallback pair alone
  // would be accepted, so the refusal shows that the configured password replaced it.
  config.mqtt.password = "stale";
  auto client = MqttClient::create(config, "u1", "p1", io.get_executor());
  ASSERT_TRUE(client.has_value());
  auto failure = spawn(io.get_executor(), first_failure(&*client));
  run_until_done(io, failure);
  ASSERT_TRUE(failure->done());
  EXPECT_EQ(failure->value(), "Connection refused, return code: `NotAuthorized`");
}

}  // namespace
}  // namespace keshd::mqtt::client
