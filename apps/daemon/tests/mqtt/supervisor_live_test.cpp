// The MQTT supervisor with real workers: a real broker, our own client, the
// durable store on disk and a fake cloud that hands out broker credentials.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/publisher/mqtt_publisher.hpp"
#include "mqtt/supervisor/supervisor.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/fileio/fault.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using keshd::testing::FakeBackend;
using keshd::testing::spawn;
using publisher::MqttPublisher;
using TransportQoS = quorval::transport::publisher::QoS;

constexpr std::string_view kTeam = "team-1";
constexpr std::string_view kActor = "actor-0123456789";

std::string inbox_topic() {
  return fmt::format("kesh/{}/{}/inbox", kTeam, kActor);
}

class SupervisorLive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mqtt-supervisor-live-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto broker = quorval::testing::MosquittoBroker::start();
    ASSERT_TRUE(broker) << broker.error().message;
    broker_.emplace(std::move(*broker));
    backend_->answer<std::string>("auth_token", std::string("fresh-password"));
  }

  void TearDown() override {
    if (supervisor_) stop();
    publisher_.reset();
    events_ = {};
    inbound_ = {};
    io_.restart();
    io_.poll();
    fs::remove_all(dir_);
  }

  void start() {
    auto [publisher, commands] = MqttPublisher::channel();
    auto [recovery, recovery_receiver] = MqttRecoveryHandle::channel();
    publisher_.emplace(std::move(publisher));
    recovery_.emplace(std::move(recovery));
    config::DaemonConfig config;
    config.actor.id = std::string(kActor);
    config.actor.name = "supervisor test";
    config.active_team = std::string(kTeam);
    config.mqtt.broker_url = broker_->tcp_url();
    SupervisorHandles handles{
        .commands = std::move(commands),
        .recovery = std::move(recovery_receiver),
        .connected = connected_,
        .snapshot = std::make_shared<SharedSnapshot>(),
        .config_path = dir_ / "daemon.toml",
    };
    SupervisorParts parts{
        .spawn_worker = worker_spawner(daemon_worker_environment(dir_ / "mqtt", [] { return false; })),
        .bootstrap_refresh = {},
    };
    supervisor_.emplace(MqttSupervisor::spawn(io_.get_executor(), std::move(config), "actor-user",
                                              "first-password", backend_, std::move(handles),
                                              std::move(parts)));
    events_ = supervisor_->take_events();
    inbound_ = supervisor_->take_inbound();
  }

  void stop() {
    auto stopped = spawn(io_, MqttSupervisor::shutdown(std::move(*supervisor_)));
    supervisor_.reset();
    drive(stopped);
  }

  // Runs the io_context until `task` is done; fails the test after `limit`.
  template <class T>
  void drive(const std::shared_ptr<keshd::testing::Spawned<T>>& task, std::chrono::seconds limit = 20s) {
    ASSERT_TRUE(keshd::testing::drive_until(
        io_, [&] { return task->done(); }, limit))
        << "timed out";
  }

  MqttSupervisorEvent next_event() { return keshd::testing::receive_next(io_, events_); }
  MqttInbound next_inbound() { return keshd::testing::receive_next(io_, inbound_); }

  // Waits for the connection of `generation` by `worker` and makes it ready
  // as the daemon server would once it restored its state.
  void become_ready(std::uint64_t generation, std::uint64_t worker, bool restores) {
    EXPECT_EQ(std::get<supervisor_event::TransportConnected>(next_event()),
              (supervisor_event::TransportConnected{generation, worker}));
    if (restores) {
      EXPECT_EQ(std::get<supervisor_event::SubscriptionsRestored>(next_event()),
                (supervisor_event::SubscriptionsRestored{generation, worker}));
    }
    EXPECT_TRUE(supervisor_->is_generation_current(generation, worker));
    auto marked = spawn(io_, supervisor_->mark_generation_ready(generation, worker));
    drive(marked);
    EXPECT_TRUE(marked->value());
    EXPECT_EQ(std::get<supervisor_event::GenerationReady>(next_event()),
              (supervisor_event::GenerationReady{generation, worker}));
    EXPECT_TRUE(connected_->load());
  }

  publisher::PublisherResult subscribe_inbox() {
    auto subscribed = spawn(io_, publisher_->subscribe(inbox_topic(), TransportQoS::AtLeastOnce));
    drive(subscribed);
    return subscribed->value();
  }

  publisher::PublisherResult publish(std::string topic, std::string payload, bool retain) {
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    auto published = spawn(io_, publisher_->publish(std::move(topic), std::move(bytes), retain, true));
    drive(published);
    return published->value();
  }

  quorval::testing::RunResult mosquitto_pub(const std::string& message) {
    return quorval::testing::run(
        {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()), "-q", "1", "-t",
         inbox_topic(), "-m", message},
        {.timeout = 20s});
  }

  std::size_t inbox_size() {
    auto store = durable_queue::DurableMqttStore::open_at(dir_ / "mqtt");
    if (!store) throw std::runtime_error(store.error().message);
    return store->inbox().size();
  }

  // Lets the link run until the durable inbox holds `size` items.
  void wait_for_inbox_size(std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    io_.restart();
    while (inbox_size() != size && std::chrono::steady_clock::now() < deadline) {
      for (int i = 0; i < 10; ++i)
        io_.run_one_for(10ms);
    }
    EXPECT_EQ(inbox_size(), size);
  }

  fs::path dir_;
  std::optional<quorval::testing::MosquittoBroker> broker_;
  asio::io_context io_;
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<MqttPublisher> publisher_;
  std::optional<MqttRecoveryHandle> recovery_;
  std::optional<MqttSupervisor> supervisor_;
  core::sync::Receiver<MqttSupervisorEvent> events_;
  core::sync::Receiver<MqttInbound> inbound_;
};

TEST_F(SupervisorLive, CarriesPublishesAndInboundItemsThroughTheDurableInbox) {
  start();
  // The first worker connects with the given credential: no cloud call.
  become_ready(1, 0, false);
  EXPECT_TRUE(backend_->calls().empty());
  ASSERT_TRUE(subscribe_inbox());

  // Out: a durable publish reaches another client of the broker (kept as
  // the retained message, so the reader may come afterwards). The link runs
  // while the reader waits.
  ASSERT_TRUE(publish("kesh/team-1/out", "outbound payload", true));
  auto reader = quorval::testing::Child::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p",
                                                std::to_string(broker_->tcp_port()), "-t", "kesh/team-1/out",
                                                "-C", "1", "-W", "10"});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  io_.restart();
  while (reader.running() && std::chrono::steady_clock::now() < deadline)
    io_.run_one_for(10ms);
  auto read = reader.wait(1s);
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->exit_code, 0) << read->err;
  EXPECT_EQ(read->out, "outbound payload\n");

  // In: stored before it is handed on, gone once acknowledged.
  ASSERT_EQ(mosquitto_pub("inbound payload").exit_code, 0);
  const MqttInbound item = next_inbound();
  EXPECT_EQ(item.topic, inbox_topic());
  EXPECT_EQ(item.payload, "inbound payload");
  EXPECT_EQ(inbox_size(), 1u);
  auto disposed = spawn(io_, supervisor_->dispose_inbound(item.id, disposition::Ack{}));
  drive(disposed);
  wait_for_inbox_size(0);

  stop();
  EXPECT_TRUE(std::holds_alternative<supervisor_event::Stopped>(next_event()));
  EXPECT_FALSE(connected_->load());
}

TEST_F(SupervisorLive, ARebuildStartsTheNextWorkerWhichRestoresSubscriptionsAndReplaysTheInbox) {
  start();
  become_ready(1, 0, false);
  ASSERT_TRUE(subscribe_inbox());
  ASSERT_EQ(mosquitto_pub("unanswered").exit_code, 0);
  const MqttInbound unanswered = next_inbound();

  auto asked = spawn(io_, supervisor_->request_rebuild_for_generation(1, 0, "state restore failed"));
  drive(asked);
  // The next worker follows after the first back-off step, with a fresh
  // credential from the cloud. The stopped worker's own exit, read before
  // the replacement starts, names the rebuild.
  EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(next_event()),
            (supervisor_event::GenerationStarted{1, 1, "MQTT worker stop requested"}));
  EXPECT_FALSE(backend_->calls().empty());
  EXPECT_FALSE(supervisor_->is_generation_current(1, 0));
  become_ready(2, 1, true);

  // The item the old generation never settled is handed on again.
  const MqttInbound replayed = next_inbound();
  EXPECT_EQ(replayed.id, unanswered.id);
  EXPECT_EQ(replayed.payload, "unanswered");
  // The restored subscription delivers.
  ASSERT_EQ(mosquitto_pub("after rebuild").exit_code, 0);
  EXPECT_EQ(next_inbound().payload, "after rebuild");
  // The old generation's readiness is stale now.
  auto stale = spawn(io_, supervisor_->mark_generation_ready(1, 0));
  drive(stale);
  EXPECT_FALSE(stale->value());
}

TEST_F(SupervisorLive, ARecoveryRequestReplacesAWorkerThatIsNotReadyAtOnce) {
  start();
  EXPECT_EQ(std::get<supervisor_event::TransportConnected>(next_event()),
            (supervisor_event::TransportConnected{1, 0}));
  auto asked = spawn(io_, recovery_->request(MqttRecoveryReason::user_requested));
  drive(asked);
  ASSERT_TRUE(asked->value().has_value());
  EXPECT_TRUE(asked->value()->accepted);
  EXPECT_EQ(asked->value()->outcome, MqttRecoveryOutcome::recovering);
  EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(next_event()),
            (supervisor_event::GenerationStarted{1, 1, "user_requested recovery"}));
  become_ready(2, 1, false);

  // A healthy generation is left alone.
  auto again = spawn(io_, recovery_->request(MqttRecoveryReason::network_online));
  drive(again);
  ASSERT_TRUE(again->value().has_value());
  EXPECT_EQ(again->value()->outcome, MqttRecoveryOutcome::already_healthy);
  EXPECT_TRUE(connected_->load());
}

// A store short of descriptors when the worker opens it is no store
// failure: the link is not fenced, and the next worker, after the first
// back-off step, opens the store and carries its pending item on.
TEST_F(SupervisorLive, AStoreShortOfDescriptorsAtStartIsNotFencedAndTheNextWorkerCarriesOn) {
  std::uint64_t pending = 0;
  {
    auto store = durable_queue::DurableMqttStore::open_at(dir_ / "mqtt");
    ASSERT_TRUE(store);
    auto id = store->enqueue_inbound({inbox_topic(), {'h', 'i'}, false}, std::nullopt);
    ASSERT_TRUE(id && *id);
    pending = **id;
  }
  {
    quorval::fileio::fault::ScopedFault armed(quorval::fileio::fault::Call::Open, EMFILE);
    start();
    EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(next_event()),
              (supervisor_event::GenerationStarted{
                  0, 1, "MQTT durable store is short of resources: Too many open files"}));
    EXPECT_TRUE(armed.fired());
  }
  EXPECT_NE(supervisor_->snapshot()->read().phase, "StorageError");
  become_ready(1, 1, false);
  const MqttInbound item = next_inbound();
  EXPECT_EQ(item.id, pending);
  EXPECT_EQ(item.payload, "hi");
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
