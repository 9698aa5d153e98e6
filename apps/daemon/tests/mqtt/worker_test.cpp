// One MQTT worker generation against a real broker, a real client and a real
// durable store.

#include "mqtt/supervisor/worker.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fakes/spawned.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keshd::testing::spawn;
using publisher::CommandResult;
using quorval::mqtt::QoS;

constexpr std::string_view kTeam = "team-1";
constexpr std::string_view kActor = "actor-0123456789";

std::string inbox_topic() {
  return fmt::format("kesh/{}/{}/inbox", kTeam, kActor);
}

// Each test gets its own broker, store folder and io_context, all used from the test's thread. The
// worker moves only while a helper turns that io_context, so a test that waits by other means has
// to keep it turning itself.
class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mqtt-worker-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left, since stored items would be
    // delivered again to this test's worker.
    fs::remove_all(dir_);
    auto broker = quorval::testing::MosquittoBroker::start();
    // A fatal failure in SetUp keeps gtest from running the test body, which would otherwise use
    // an empty broker_.
    ASSERT_TRUE(broker) << broker.error().message;
    broker_.emplace(std::move(*broker));
  }

  void TearDown() override {
    // Tests that have already seen the worker exit reset the handle themselves, and then there is
    // nothing to stop or join.
    if (handle_) {
      handle_->stop.send(std::monostate{});
      auto joined = spawn(io_, handle_->task.join());
      drive(joined);
      handle_.reset();
    }
    // The receivers are dropped only after the join, so the worker can still send its last events.
    // The restart lets poll() run what is still ready even if the io_context had stopped, and the
    // folder is removed last.
    events_ = {};
    inbound_ = {};
    io_.restart();
    io_.poll();
    fs::remove_all(dir_);
  }

  config::DaemonConfig config() const {
    config::DaemonConfig config;
    config.actor.id = std::string(kActor);
    config.actor.name = "worker test";
    config.active_team = std::string(kTeam);
    config.mqtt.broker_url = broker_->tcp_url();
    return config;
  }

  // The first connection takes the number after `start_generation`: 0 gives generation 1, and 41
  // gives 42. Call it after SetUp has started the broker, whose address config() reads.
  void start(TrackedSubscriptions tracked = {}, std::uint64_t start_generation = 0) {
    auto [events_tx, events_rx] = core::sync::channel<WorkerEvent>(kWorkerEventCapacity);
    auto [inbound_tx, inbound_rx] = core::sync::channel<MqttInbound>(inbound_capacity_);
    events_ = std::move(events_rx);
    inbound_ = std::move(inbound_rx);
    WorkerStart start{
        .config = config(),
        .username = "user",
        .password = "secret",
        .backend = nullptr,
        .start_generation = start_generation,
        .worker_generation = 7,
        .tracked = std::move(tracked),
        .events = std::move(events_tx),
        .inbound = std::move(inbound_tx),
        .connected = connected_,
        .heartbeat = heartbeat_,
    };
    // The store lives in the "mqtt" subfolder, the same path that reopen_store() opens.
    auto spawner = worker_spawner(daemon_worker_environment(dir_ / "mqtt", [] { return false; }));
    handle_.emplace(spawner(io_.get_executor(), std::move(start)));
  }

  // Runs the io_context until `task` is done; fails the test after `limit`.
  template <class T>
  void drive(const std::shared_ptr<keshd::testing::Spawned<T>>& task, std::chrono::seconds limit = 20s) {
    // A fatal assertion returns only from the function it stands in, so a timeout marks the test
    // as failed but the caller carries on after drive().
    ASSERT_TRUE(keshd::testing::drive_until(
        io_, [&] { return task->done(); }, limit))
        << "timed out";
  }

  WorkerEvent next_event() { return keshd::testing::receive_next(io_, events_); }
  MqttInbound next_inbound() { return keshd::testing::receive_next(io_, inbound_); }

  // Waits until the worker is connected and ready for generation `gen`.
  void become_ready(std::uint64_t gen) {
    auto connected = next_event();
    ASSERT_EQ(std::get<worker_event::TransportConnected>(connected).generation, gen);
    auto [reply_tx, reply_rx] = core::sync::oneshot<bool>();
    // The 7 must equal the worker_generation given in start().
    WorkerControl ready = worker_control::MarkReady{gen, 7, std::move(reply_tx)};
    ASSERT_TRUE(handle_->control.try_send(std::move(ready)));
    auto answered = spawn(io_, reply_rx.receive());
    drive(answered);
    ASSERT_TRUE(answered->value().value());
    EXPECT_EQ(std::get<worker_event::GenerationReady>(next_event()).generation, gen);
    EXPECT_TRUE(connected_->load());
  }

  // `reply` has to belong to the sender inside `made`. A reply dropped unanswered becomes an error
  // result, so tests check it in the same way as a refusal by the worker.
  CommandResult command(publisher::MqttCommand made, publisher::ReplyReceiver reply) {
    EXPECT_TRUE(handle_->commands.try_send(std::move(made)));
    auto answered = spawn(io_, reply.receive());
    drive(answered);
    auto result = answered->value();
    if (!result) return std::unexpected(publisher::PublisherError::unavailable("reply dropped"));
    return std::move(*result);
  }

  CommandResult publish(std::string topic, std::string payload, QoS qos) {
    auto [reply_tx, reply_rx] = core::sync::oneshot<CommandResult>();
    publisher::Publish made{std::move(topic), std::move(payload), std::move(reply_tx), false, qos};
    return command(std::move(made), std::move(reply_rx));
  }

  // Blocks this thread until the child ends, and the worker with it; what was published reaches
  // the worker only on the next turn of the io_context.
  quorval::testing::RunResult mosquitto_pub(const std::string& topic, const std::string& message,
                                            int qos = 1) {
    return quorval::testing::run(
        {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()), "-q",
         std::to_string(qos), "-t", topic, "-m", message},
        {.timeout = 20s});
  }

  // Opens the folder a second time while the worker has its own store open, so a test sees what
  // has reached the disk and not what the worker holds in memory.
  durable_queue::DurableMqttStore reopen_store() {
    auto store = durable_queue::DurableMqttStore::open_at(dir_ / "mqtt");
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
  }

  fs::path dir_;
  std::optional<quorval::testing::MosquittoBroker> broker_;
  asio::io_context io_;
  std::size_t inbound_capacity_ = kInboundCapacity;
  core::sync::Receiver<WorkerEvent> events_;
  core::sync::Receiver<MqttInbound> inbound_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<MqttHeartbeat> heartbeat_ = std::make_shared<MqttHeartbeat>(MqttHeartbeat::now_ms());
  // Declared last and so destroyed first, before the io_context its task runs on.
  std::optional<WorkerHandle> handle_;
};

TEST_F(Worker, ConnectsReportsReadinessAndNeverAnnouncesAnEmptyRestore) {
  start({}, 41);
  become_ready(42);
  // Nothing to restore: no SubscriptionsRestored; a stale readiness is refused.
  auto [reply_tx, reply_rx] = core::sync::oneshot<bool>();
  // The worker generation matches and only the connection generation is old, 41 against the
  // current 42, so the refusal comes from that number alone.
  WorkerControl stale = worker_control::MarkReady{41, 7, std::move(reply_tx)};
  ASSERT_TRUE(handle_->control.try_send(std::move(stale)));
  auto answered = spawn(io_, reply_rx.receive());
  drive(answered);
  EXPECT_FALSE(answered->value().value());
  EXPECT_EQ(events_.try_receive().error(), core::sync::TryReceiveError::Empty);
}

TEST_F(Worker, RestoresTrackedSubscriptionsAndAnnouncesOnce) {
  // Required and optional topics are mixed, and the broker accepts them all; a single announcement
  // covers the three.
  TrackedSubscriptions tracked{{"kesh/team-1/a", {false, QoS::AtLeastOnce}},
                               {"kesh/team-1/b", {true, QoS::AtLeastOnce}},
                               {inbox_topic(), {false, QoS::AtLeastOnce}}};
  start(std::move(tracked));
  EXPECT_EQ(std::get<worker_event::TransportConnected>(next_event()).generation, 1u);
  EXPECT_EQ(std::get<worker_event::SubscriptionsRestored>(next_event()).generation, 1u);
  // The restored subscription delivers.
  ASSERT_EQ(mosquitto_pub(inbox_topic(), "hello").exit_code, 0);
  auto item = next_inbound();
  EXPECT_EQ(item.topic, inbox_topic());
  EXPECT_EQ(item.payload, "hello");
}

TEST_F(Worker, AReceivedPublicationStaysInTheInboxUntilTheVerdict) {
  start({{inbox_topic(), {false, QoS::AtLeastOnce}}});
  next_event();  // connected
  next_event();  // restored
  ASSERT_EQ(mosquitto_pub(inbox_topic(), "first").exit_code, 0);
  const MqttInbound item = next_inbound();
  EXPECT_EQ(reopen_store().inbox().size(), 1u) << "stored before it was handed on";

  // The first retry waits inbound_retry_delay(1), which is one second of real time, as this
  // fixture leaves the worker's clock alone. The item keeps its id, so it is the stored one handed
  // on again and not a new delivery.
  ASSERT_TRUE(handle_->dispositions.try_send(InboundDisposition{item.id, disposition::RetryLater{}}));
  const MqttInbound again = next_inbound();  // after one second
  EXPECT_EQ(again.id, item.id);
  ASSERT_TRUE(handle_->dispositions.try_send(InboundDisposition{item.id, disposition::Ack{}}));
  // The verdict is applied on the worker's next turn; a durable publish
  // afterwards proves the turn has passed.
  EXPECT_TRUE(publish("kesh/team-1/x", "p", QoS::AtLeastOnce));
  EXPECT_EQ(reopen_store().inbox().size(), 0u);
}

TEST_F(Worker, UnrecognisedPublicationsAreAcknowledgedSoTheyNeverStallDelivery) {
  // The broker holds at most 20 unacknowledged QoS 1 deliveries per client;
  // without an acknowledgement for each dropped one, the last message would
  // never arrive.
  start({{"kesh/team-1/#", {false, QoS::AtLeastOnce}}});
  next_event();
  next_event();
  // Thirty is more than the 20 deliveries the broker leaves open, so the window would fill before
  // the last message if dropped ones went unacknowledged. The wildcard subscription brings these
  // topics to the worker, but none of them has a shape it recognises.
  for (int i = 0; i < 30; ++i)
    ASSERT_EQ(mosquitto_pub("kesh/team-1/unknown/shape/" + std::to_string(i), "x").exit_code, 0);
  ASSERT_EQ(mosquitto_pub(inbox_topic(), "after the drops").exit_code, 0);
  EXPECT_EQ(next_inbound().payload, "after the drops");
  EXPECT_EQ(reopen_store().inbox().size(), 1u) << "dropped publications are never stored";
}

TEST_F(Worker, ADurablePublishIsStoredAtOnceAndSentWhenReady) {
  // stdbuf makes the output line-buffered, so that the SUBACK line printed by -d can be seen while
  // the child runs. -C 2 ends it after two messages, and -W 30 ends it after 30 s if they do not
  // come.
  quorval::testing::Child subscriber = quorval::testing::Child::spawn(
      {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()), "-q",
       "1", "-t", "kesh/team-1/out", "-C", "2", "-W", "30", "-d"});
  // The subscription must be in place before anything is published, because a broker does not keep
  // an ordinary message for a client that subscribes later.
  ASSERT_TRUE(subscriber.wait_for_output("SUBACK", 10s));
  start();
  // Offline still: the answer comes from the store.
  EXPECT_TRUE(publish("kesh/team-1/out", "one", QoS::AtLeastOnce));
  EXPECT_EQ(reopen_store().outbox().size(), 1u);
  // The publish above has already turned the io_context, so TransportConnected may be waiting in
  // the queue; nothing has read it yet, and it is still the next event.
  become_ready(1);
  EXPECT_TRUE(publish("kesh/team-1/out", "two", QoS::AtLeastOnce));
  // The worker runs on this thread's io_context: keep it turning meanwhile.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (subscriber.running() && std::chrono::steady_clock::now() < until) {
    io_.restart();
    io_.run_for(50ms);
  }
  auto printed = subscriber.wait(1s);
  ASSERT_TRUE(printed);
  // The line breaks on both sides make this match a line that holds only the payload, and not the
  // debug lines that -d mixes in.
  EXPECT_NE(printed->out.find("\none\n"), std::string::npos) << printed->out;
  EXPECT_NE(printed->out.find("\ntwo\n"), std::string::npos) << printed->out;
  // Acknowledged by the broker: the outbox empties.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The subscriber can have its message before the worker has read the broker's acknowledgement,
  // so the outbox may empty a little later; the loop keeps the worker turning until then.
  while (reopen_store().outbox().size() != 0 && std::chrono::steady_clock::now() < deadline) {
    io_.restart();
    io_.run_for(50ms);
  }
  EXPECT_EQ(reopen_store().outbox().size(), 0u);
}

TEST_F(Worker, ATransientPublishWhileOfflineIsRefused) {
  start();
  // QoS 0 is the difference from the durable publish above: the message is not kept in the outbox,
  // so without a ready link there is nowhere to put it and the caller is told.
  const CommandResult refused = publish("kesh/team-1/t", "x", QoS::AtMostOnce);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "transport unavailable: MQTT transport is offline; transient publish was dropped");
}

TEST_F(Worker, ADurablePublishTheClientCouldNeverSendIsRefusedAndNotStored) {
  start();
  struct Case {
    std::string topic;
    std::size_t payload;
    std::string text;
  };
  // A '#' is a wildcard, allowed in a subscription filter but not in the topic of a publish, and
  // an empty topic names nothing to publish to. The third case fails on size alone.
  const Case cases[] = {
      {"kesh/team-1/#", 1, "transport unavailable: MQTT publish topic cannot be sent: kesh/team-1/#"},
      {"", 1, "transport unavailable: MQTT publish topic cannot be sent: "},
      // 1 + 4 length bytes + 2 + 13 + 2 + payload: one byte over 4 MiB.
      {"kesh/team-1/t", 4 * 1024 * 1024 - 21,
       "transport unavailable: MQTT publish of 4194305 bytes exceeds the limit of 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const CommandResult refused = publish(c.topic, std::string(c.payload, 'x'), QoS::AtLeastOnce);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.text);
  }
  // One byte less than the refused case: 4194282 bytes of payload and 22 of framing make exactly
  // 4194304, so the limit itself is still allowed.
  EXPECT_TRUE(publish("kesh/team-1/t", std::string(4 * 1024 * 1024 - 22, 'x'), QoS::AtLeastOnce))
      << "the largest publication that fits is stored";
  // The one entry is the publish that fitted, so none of the three refused ones was written.
  EXPECT_EQ(reopen_store().outbox().size(), 1u);
}

TEST_F(Worker, AStopAnswersQueuedCommandsAndEndsWithExited) {
  start();
  std::vector<publisher::ReplyReceiver> replies;
  // The io_context does not turn between these sends and the stop, so when the worker next runs it
  // finds the three commands and the stop waiting together.
  for (int i = 0; i < 3; ++i) {
    auto [reply_tx, reply_rx] = core::sync::oneshot<CommandResult>();
    publisher::Unsubscribe made{"kesh/team-1/t", std::move(reply_tx)};
    ASSERT_TRUE(handle_->commands.try_send(std::move(made)));
    replies.push_back(std::move(reply_rx));
  }
  handle_->stop.send(std::monostate{});
  WorkerEvent last = next_event();
  // Other events, such as a connection made in the meantime, may come before the exit and are
  // skipped.
  while (!std::holds_alternative<worker_event::Exited>(last))
    last = next_event();
  EXPECT_EQ(std::get<worker_event::Exited>(last), (worker_event::Exited{7, "MQTT worker stop requested"}));
  for (auto& reply : replies) {
    auto answered = spawn(io_, reply.receive());
    drive(answered);
    auto result = answered->value();
    ASSERT_TRUE(result);
    // Taken before the stop, or answered with the reason: never left waiting.
    if (!*result) {
      EXPECT_EQ(result->error().message(), "transport unavailable: MQTT worker stop requested");
    }
  }
  EXPECT_FALSE(connected_->load());
  // The worker has ended, so the handle is dropped here and TearDown does not stop and join it
  // again.
  handle_.reset();
}

TEST_F(Worker, AStoreThatCannotOpenEndsTheWorkerAtOnce) {
  // Only the parent folder is created. The next line puts a plain file at the path where the store
  // wants its folder, so opening the store has to fail.
  fs::create_directories(dir_);
  { std::ofstream(dir_ / "mqtt") << "a file where the folder belongs"; }
  start();
  EXPECT_EQ(std::get<worker_event::Exited>(next_event()),
            (worker_event::Exited{7, "durable_store:open_failed"}));
  handle_.reset();
}

TEST(WorkerSchedule, RetryDelaysAndTheProactiveDeadline) {
  // The delay doubles from 1 s: attempt 5 gives 16 s, and attempt 6 would give 32 s but is held at
  // 30 s. The huge last value checks that a very high attempt count stays at that limit and does
  // not overflow.
  const std::uint32_t attempts[] = {1, 2, 3, 4, 5, 6, 7, 4'000'000'000u};
  const int seconds[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (std::size_t i = 0; i < std::size(attempts); ++i)
    EXPECT_EQ(inbound_retry_delay(attempts[i]).count(), seconds[i]) << attempts[i];

  // The deadline is 300 s before the expiry: expiry 2000 at time 1000 leaves 1000 s, hence now +
  // 700 s. Expiry 1300 leaves exactly 300 s and 500 has already passed, so neither gets a
  // deadline. Without an expiry it is a fixed 3000 s.
  const Monotonic::time_point now{};
  EXPECT_EQ(proactive_reconnect_deadline(std::nullopt, 1000, now), now + 3000s);
  EXPECT_EQ(proactive_reconnect_deadline(2000, 1000, now), now + 700s);
  EXPECT_EQ(proactive_reconnect_deadline(1300, 1000, now), std::nullopt) << "expiring within 300 s";
  EXPECT_EQ(proactive_reconnect_deadline(500, 1000, now), std::nullopt);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
