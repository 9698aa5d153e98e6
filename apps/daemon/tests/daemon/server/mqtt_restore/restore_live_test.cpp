// The first generation's restore against a real broker, through the real
// MQTT supervisor, worker and publisher: what it subscribes delivers, and
// its presence is retained at the broker.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <string>

#include "daemon/collab/session_manager.hpp"
#include "daemon/server/mqtt_inbound/link.hpp"
#include "daemon/server/mqtt_restore/first_generation.hpp"
#include "daemon/server/mqtt_restore/restore.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/spawned.hpp"
#include "mqtt/publisher/mqtt_publisher.hpp"
#include "mqtt/supervisor/supervisor.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

namespace keshd::daemon::server::mqtt_restore {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = mqtt::supervisor;
using namespace std::chrono_literals;

constexpr std::string_view kTeam = "team-1";
constexpr std::string_view kActor = "actor-0123456789";

// Runs the supervisor, publisher and session manager on one io_context against a broker started
// for the test. Nothing progresses unless a helper such as drive or receive_next runs io_.
class RestoreLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart, and remove_all clears what
    // an earlier process with the same id left behind.
    dir_ = fs::temp_directory_path() / ("mqtt-restore-live-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    auto broker = quorval::testing::MosquittoBroker::start();
    // A failed ASSERT leaves SetUp here with supervisor_ still empty, which is why TearDown checks
    // it.
    ASSERT_TRUE(broker) << broker.error().message;
    broker_.emplace(std::move(*broker));

    // Each channel gives two ends. The sending ends stay in the fixture and the receiving ends go
    // to the supervisor, so what publisher_ is asked to do reaches the broker through it.
    auto [publisher, commands] = mqtt::publisher::MqttPublisher::channel();
    auto [recovery, recovery_receiver] = sv::MqttRecoveryHandle::channel();
    publisher_ = std::make_shared<mqtt::publisher::MqttPublisher>(std::move(publisher));
    recovery_.emplace(std::move(recovery));
    config::DaemonConfig config;
    config.actor.id = std::string(kActor);
    config.active_team = std::string(kTeam);
    config.mqtt.broker_url = broker_->tcp_url();
    // The connected flag made here belongs to the supervisor. The restore gets the separate
    // connected_, so the test's check of that flag is about the restore alone.
    sv::SupervisorHandles handles{
        .commands = std::move(commands),
        .recovery = std::move(recovery_receiver),
        .connected = std::make_shared<std::atomic<bool>>(false),
        .snapshot = std::make_shared<sv::SharedSnapshot>(),
        .config_path = dir_ / "daemon.toml",
    };
    sv::SupervisorParts parts{
        .spawn_worker =
            sv::worker_spawner(sv::daemon_worker_environment(dir_ / "mqtt", [] { return false; })),
        .bootstrap_refresh = {},
    };
    supervisor_.emplace(sv::MqttSupervisor::spawn(io_.get_executor(), std::move(config), "actor-user",
                                                  "password", std::make_shared<keshd::testing::FakeBackend>(),
                                                  std::move(handles), std::move(parts)));
    // The test reads both receivers itself, in place of the daemon's own loop.
    events_ = supervisor_->take_events();
    inbound_ = supervisor_->take_inbound();
    // Shares publisher_ with the restore, so session subscriptions take the same path to the
    // broker.
    sessions_ = std::make_unique<collab::SessionManager>(publisher_, std::string(kTeam), std::string(kActor),
                                                         "cloud-actor", dir_);
  }

  void TearDown() override {
    if (supervisor_) {
      // Shutdown is a coroutine, so io_ has to be driven until it has finished before the rest is
      // taken down.
      auto stopped = keshd::testing::spawn(io_, sv::MqttSupervisor::shutdown(std::move(*supervisor_)));
      supervisor_.reset();
      keshd::testing::drive(io_, stopped);
    }
    // The session manager was given the publisher, so it goes first.
    sessions_.reset();
    publisher_.reset();
    events_ = {};
    inbound_ = {};
    // A context that has run out of work stays stopped until restart(), and poll() would then do
    // nothing. This last poll runs the handlers still queued after the objects above were let go.
    io_.restart();
    io_.poll();
    fs::remove_all(dir_);
  }

  RestoreNeighbours neighbours() {
    // Points into the optional, so the neighbours must not be used once supervisor_ is reset.
    const sv::MqttSupervisor* link = &*supervisor_;
    return RestoreNeighbours{
        .is_generation_current =
            [link](std::uint64_t generation, std::uint64_t worker) {
              return link->is_generation_current(generation, worker);
            },
        .publisher = publisher_,
        .topics = [] { return *quorval::types::mqtt::Topics::create(kTeam, kActor); },
        .team_id = [] { return std::optional<std::string>(kTeam); },
        .session_manager = [this] { return sessions_.get(); },
        .publish_actor_state = [this]() -> asio::awaitable<PublisherResult> {
          // The actor state is only counted and reported as published; nothing is sent for it.
          ++actor_states_;
          co_return PublisherResult{};
        },
        .mqtt_connected = connected_,
    };
  }

  // Publishes from a separate client process at QoS 1. io_ does not run in the meantime, so the
  // message is picked up by the receive_next that follows. A failed ASSERT here leaves only this
  // helper, not the calling test.
  void mosquitto_pub(const std::string& topic, const std::string& message) {
    auto sent =
        quorval::testing::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()),
                               "-q", "1", "-t", topic, "-m", message},
                              {.timeout = 20s});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
  }

  // Members are destroyed in reverse order, so the supervisor goes before io_, and io_ before the
  // broker.
  fs::path dir_;
  std::optional<quorval::testing::MosquittoBroker> broker_;
  asio::io_context io_;
  std::shared_ptr<mqtt::publisher::MqttPublisher> publisher_;
  std::optional<sv::MqttRecoveryHandle> recovery_;
  std::optional<sv::MqttSupervisor> supervisor_;
  core::sync::Receiver<sv::MqttSupervisorEvent> events_;
  core::sync::Receiver<sv::MqttInbound> inbound_;
  std::unique_ptr<collab::SessionManager> sessions_;
  // Starts true, so finding it true after the restore shows that no step cleared it.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  int actor_states_ = 0;
};

TEST_F(RestoreLive, TheFirstGenerationBecomesReadyAndItsRestoredSubscriptionsDeliver) {
  // Waits until the transport is up, since the restore needs a connection. The {1, 0} here is the
  // generation and worker generation passed to restore_first_generation below; std::get throws if
  // another event comes first.
  EXPECT_EQ(std::get<sv::supervisor_event::TransportConnected>(keshd::testing::receive_next(io_, events_)),
            (sv::supervisor_event::TransportConnected{1, 0}));
  // A session the manager followed before this connection.
  ASSERT_TRUE(keshd::testing::drive(
      io_, keshd::testing::spawn(io_, sessions_->ensure_session_live_subscription("s1"))));

  const mqtt_inbound::GenerationRestore restore = make_generation_restore(neighbours());
  const mqtt_inbound::MqttLink link = mqtt_inbound::link_to_supervisor(*supervisor_);
  EXPECT_TRUE(keshd::testing::drive(
      io_, keshd::testing::spawn(io_, restore_first_generation(restore, link, 1, 0, "actor-user"))));
  EXPECT_EQ(actor_states_, 1);
  EXPECT_TRUE(connected_->load());
  // The session followed before the restore is still tracked after it.
  EXPECT_EQ(sessions_->live_sessions(), (std::set<std::string>{"s1"}));

  // A runtime command, an inbox message (a team topic) and a followed
  // session's live event reach the daemon.
  const std::string command_topic = fmt::format("kesh/{}/{}/runtime/r1/commands", kTeam, kActor);
  // An empty payload is delivered like any other. The runtime id r1 is not subscribed by name, so
  // the delivery depends on the wildcard subscription.
  mosquitto_pub(command_topic, "");
  EXPECT_EQ(keshd::testing::receive_next(io_, inbound_).topic, command_topic);
  const std::string inbox_topic = fmt::format("kesh/{}/{}/inbox", kTeam, kActor);
  mosquitto_pub(inbox_topic, "hello");
  EXPECT_EQ(keshd::testing::receive_next(io_, inbound_).topic, inbox_topic);
  const std::string live_topic = fmt::format("kesh/{}/session/s1/live", kTeam);
  mosquitto_pub(live_topic, "live event");
  const sv::MqttInbound live = keshd::testing::receive_next(io_, inbound_);
  EXPECT_EQ(live.topic, live_topic);
  EXPECT_EQ(live.payload, "live event");

  // The presence is retained, so a late reader sees the daemon online.
  auto reader = quorval::testing::run(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker_->tcp_port()), "-t",
       fmt::format("kesh/{}/{}/state", kTeam, kActor), "-C", "1", "-W", "5", "-F", "%x"},
      {.timeout = 20s});
  // mosquitto_sub leaves after one message (-C 1), or with an error after 5 seconds without one
  // (-W 5), so exit code 0 means a presence arrived.
  ASSERT_EQ(reader.exit_code, 0) << reader.err;
  // The payload is binary, so it is printed as hex (%x) to survive the text output. With no
  // newline, find gives npos and the whole output is kept.
  std::string hex = reader.out.substr(0, reader.out.find('\n'));
  std::vector<std::uint8_t> bytes;
  // Two digits make one byte, so "0a1f" gives 0x0a and 0x1f. The i + 1 bound skips an odd digit at
  // the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  auto presence = kesh::ActorPresence::decode(bytes);
  ASSERT_TRUE(presence.has_value());
  EXPECT_TRUE(presence->online);
  EXPECT_TRUE(presence->fast_liveness);
}

}  // namespace
}  // namespace keshd::daemon::server::mqtt_restore
