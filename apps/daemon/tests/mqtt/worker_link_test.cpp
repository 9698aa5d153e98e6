// The worker's link through outages against a real broker: outbox items
// matched by packet id, re-sent in order after a reset, a broker restart,
// refused credentials and an outage that outlasts the recovery deadline.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fake_link_clock.hpp"
#include "fakes/fake_backend.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/testing/fault_proxy.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"
#include "worker_rig.hpp"

namespace keshd::mqtt::supervisor {
namespace {

using namespace std::chrono_literals;
using quorval::mqtt::QoS;
using quorval::testing::FaultProxy;
using quorval::testing::MosquittoBroker;
using testing::FakeLinkClock;
using testing::WorkerRig;

std::string rig_name() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

std::string proxy_url(const FaultProxy& proxy) {
  return "mqtt://127.0.0.1:" + std::to_string(proxy.port());
}

MosquittoBroker started_broker(const MosquittoBroker::Options& options = {}) {
  auto broker = MosquittoBroker::start(options);
  if (!broker) throw std::runtime_error(broker.error().message);
  return std::move(*broker);
}

// A mosquitto_sub that prints every payload on `topic` until `count` came.
quorval::testing::Child subscriber(const MosquittoBroker& broker, const std::string& topic, int count) {
  quorval::testing::Child child = quorval::testing::Child::spawn(
      {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.tcp_port()), "-q",
       "1", "-t", topic, "-C", std::to_string(count), "-W", "30", "-d"});
  if (!child.wait_for_output("SUBACK", 10s)) throw std::runtime_error("mosquitto_sub did not subscribe");
  return child;
}

// A QoS 0 publish is never a sign that a durable item was delivered, and
// an item leaves the outbox only with the acknowledgement of its own
// packet; items in flight when the connection drops go again, oldest first.
TEST(WorkerOutbox, ItemsLeaveOnlyWithTheirOwnAckAndAreResentInOrderAfterAReset) {
  MosquittoBroker broker = started_broker();
  auto proxy = FaultProxy::start(broker.tcp_port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  quorval::testing::Child watcher = subscriber(broker, "kesh/team-1/out/#", 4);
  WorkerRig rig(rig_name());
  rig.start(proxy_url(*proxy));
  ASSERT_EQ(rig.next_event_of<worker_event::TransportConnected>().generation, 1u);
  rig.mark_ready(1);

  // Nothing reaches the broker and nothing comes back: every durable item
  // is written and stays unacknowledged, while QoS 0 publishes go between.
  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Blackhole));
  for (const std::string name : {"a", "b", "c"}) {
    ASSERT_TRUE(rig.publish("kesh/team-1/out/durable", name, QoS::AtLeastOnce));
    ASSERT_TRUE(rig.publish("kesh/team-1/out/transient", "t-" + name, QoS::AtMostOnce));
    rig.turn_for(100ms);  // the client writes both
  }
  EXPECT_EQ(rig.reopen_store().outbox().size(), 3u) << "a QoS 0 publish acknowledged a durable item";

  ASSERT_TRUE(proxy->set_mode(FaultProxy::Mode::Pass));
  proxy->reset_connections();
  rig.next_event_of<worker_event::TransportLost>();
  ASSERT_EQ(rig.next_event_of<worker_event::TransportConnected>().generation, 2u);
  rig.mark_ready(2);
  ASSERT_TRUE(rig.drive_until([&] { return rig.reopen_store().outbox().size() == 0; }))
      << "every item is acknowledged after the reconnect";
  // The watcher takes the first three durable deliveries and one more.
  ASSERT_TRUE(rig.publish("kesh/team-1/out/durable", "d", QoS::AtLeastOnce));
  ASSERT_TRUE(rig.drive_until([&] { return !watcher.running(); }));
  auto printed = watcher.wait(1s);
  ASSERT_TRUE(printed);
  const auto a = printed->out.find("\na\n");
  const auto b = printed->out.find("\nb\n");
  const auto c = printed->out.find("\nc\n");
  ASSERT_NE(a, std::string::npos) << printed->out;
  ASSERT_NE(b, std::string::npos) << printed->out;
  ASSERT_NE(c, std::string::npos) << printed->out;
  EXPECT_LT(a, b) << printed->out;
  EXPECT_LT(b, c) << printed->out;
}

// The broker goes away and a new one comes up behind the same address: the
// worker loses the link, connects in the next generation, restores what it
// tracks and delivers what waited in the outbox.
TEST(WorkerOutbox, ABrokerRestartRestoresSubscriptionsAndDeliversTheOutbox) {
  std::optional<MosquittoBroker> first(started_broker());
  auto proxy = FaultProxy::start(first->tcp_port());
  ASSERT_TRUE(proxy) << proxy.error().message;
  WorkerRig rig(rig_name());
  rig.start(proxy_url(*proxy), {{WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  ASSERT_EQ(rig.next_event_of<worker_event::TransportConnected>().generation, 1u);
  rig.next_event_of<worker_event::SubscriptionsRestored>();
  rig.mark_ready(1);

  first->stop();
  const auto lost = rig.next_event_of<worker_event::TransportLost>();
  EXPECT_EQ(lost.generation, 1u);
  EXPECT_FALSE(rig.connected());
  ASSERT_TRUE(rig.publish("kesh/team-1/out/durable", "while away", QoS::AtLeastOnce));

  MosquittoBroker second = started_broker();
  quorval::testing::Child watcher = subscriber(second, "kesh/team-1/out/#", 1);
  proxy->set_upstream(second.tcp_port());
  ASSERT_EQ(rig.next_event_of<worker_event::TransportConnected>().generation, 2u);
  ASSERT_EQ(rig.next_event_of<worker_event::SubscriptionsRestored>().generation, 2u);
  rig.mark_ready(2);

  ASSERT_EQ(
      WorkerRig::mosquitto_pub(second.tcp_port(), WorkerRig::inbox_topic(), "to the new broker").exit_code,
      0);
  EXPECT_EQ(rig.next_inbound().payload, "to the new broker");
  ASSERT_TRUE(rig.drive_until([&] { return !watcher.running(); }));
  auto printed = watcher.wait(1s);
  ASSERT_TRUE(printed);
  EXPECT_NE(printed->out.find("\nwhile away\n"), std::string::npos) << printed->out;
  ASSERT_TRUE(rig.drive_until([&] { return rig.reopen_store().outbox().size() == 0; }));
}

TEST(WorkerLink, RefusedCredentialsEndTheWorkerAndDropTheCachedCredential) {
  MosquittoBroker::Options options;
  options.user = quorval::testing::BrokerUser{"alice", "right password"};
  MosquittoBroker broker = started_broker(options);
  auto backend = std::make_shared<keshd::testing::FakeBackend>();
  WorkerRig rig(rig_name());
  rig.start(broker.tcp_url(), {}, backend, "alice", "wrong password");
  const auto exited = rig.next_event_of<worker_event::Exited>();
  EXPECT_TRUE(exited.reason == "MQTT credential rejected (BadUserNamePassword)" ||
              exited.reason == "MQTT credential rejected (NotAuthorized)")
      << exited.reason;
  EXPECT_EQ(std::ranges::count(backend->calls(), std::string("invalidate_cached_credential")), 1);
  EXPECT_FALSE(rig.connected());
  rig.forget_handle();
}

TEST(WorkerLink, AnOutageOfThirtySecondsEndsTheWorker) {
  // A port that refuses: a broker that has stopped.
  MosquittoBroker broker = started_broker();
  const std::string url = broker.tcp_url();
  broker.stop();
  auto clock = std::make_shared<FakeLinkClock>();
  WorkerRig rig(rig_name());
  rig.environment().clock = clock;
  rig.start(url);
  rig.turn_for(100ms);  // the first attempts fail
  clock->advance(29s);
  rig.turn_for(100ms);
  EXPECT_EQ(rig.events().try_receive().error(), core::sync::TryReceiveError::Empty) << "ended too early";
  clock->advance(1s);
  EXPECT_EQ(rig.next_event_of<worker_event::Exited>().reason, "recovery deadline exceeded");
  rig.forget_handle();
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
