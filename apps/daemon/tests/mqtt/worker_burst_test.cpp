// The worker under a burst against a real broker: while a backlog of outbox
// publications drains, every stored request is still acknowledged to the
// broker (none is refused for a full client request queue), and a full
// inbox refusing a stream of publications warns once per interval, not once
// per publication.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "fake_link_clock.hpp"
#include "fakes/log_capture.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"
#include "worker_rig.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorval::mqtt::QoS;
using testing::FakeLinkClock;
using testing::count_of;
using testing::WorkerRig;

// Writes a log of `count` pending items the way the store writes them, in
// one go: thousands of synced appends would only slow the test.
template <class Item>
void write_log(const fs::path& path, std::size_t count, const std::function<Item(std::size_t)>& item) {
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < count; ++i)
    out << durable_queue::put_line(i + 1, durable_queue::encode_item(item(i)).value()) << '\n';
}

// Publishes `lines`, one publication per line, with one mosquitto_pub.
quorval::testing::RunResult publish_lines(std::uint16_t port, const std::string& topic, int qos,
                                          const std::string& lines) {
  quorval::testing::RunOptions options;
  options.stdin_text = lines;
  options.timeout = 120s;
  return quorval::testing::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q",
                                std::to_string(qos), "-t", topic, "-l"},
                               options);
}

// Turns the io_context in slices until `done` holds or a generous `limit`
// has passed (a bound for a hung test, not a speed goal).
bool run_until(WorkerRig& rig, const std::function<bool()>& done, std::chrono::seconds limit = 180s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    rig.turn_for(50ms);
  }
  return true;
}

// Hands every inbound item on to `seen` and acknowledges it, as the daemon
// server does once it has answered the request.
asio::awaitable<void> consume(core::sync::Receiver<MqttInbound>& inbound,
                              core::sync::Sender<InboundDisposition> verdicts, std::set<std::string>& seen) {
  for (;;) {
    auto item = co_await inbound.receive();
    if (!item) co_return;
    seen.insert(item->payload);
    InboundDisposition verdict{item->id, disposition::Ack{}};
    co_await verdicts.send(std::move(verdict));
  }
}

// A broker that logs every packet, so that a test can count what the worker
// acknowledged, and our own warnings.
class WorkerBurst : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.emplace(testing::packet_logging_broker());
    log_.set_level(spdlog::level::warn);
  }

  keshd::testing::LogCapture log_;
  std::optional<quorval::testing::MosquittoBroker> broker_;
};

// More outbox items wait than the client's in-flight window takes, so the
// worker hands them over while requests stream in. Before the client's
// request queue had room for the inbox, the handed-over publications filled
// it and stored requests went unacknowledged ("MQTT request queue is full"),
// each one holding a broker delivery slot until the connection ended.
TEST_F(WorkerBurst, EveryStoredRequestIsAcknowledgedWhileTheOutboxDrains) {
  WorkerRig rig("burst-acks");

  constexpr std::size_t kBacklog = 2000;
  constexpr std::size_t kRequests = 600;
  write_log<durable_queue::DurablePublish>(rig.dir() / "mqtt" / "outbox.log", kBacklog, [](std::size_t i) {
    return durable_queue::DurablePublish{"kesh/team-1/out/burst", fmt::format("o-{}", i), false,
                                         durable_queue::StoredDelivery::AtLeastOnce, fmt::format("e-{}", i)};
  });
  rig.start(broker_->tcp_url(), {{WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  const std::uint64_t generation = rig.next_event_of<worker_event::TransportConnected>().generation;
  rig.next_event_of<worker_event::SubscriptionsRestored>();

  std::set<std::string> seen;
  asio::co_spawn(rig.io(), consume(rig.inbound(), rig.handle().dispositions, seen), asio::detached);
  std::string lines;
  for (std::size_t i = 0; i < kRequests; ++i)
    lines += fmt::format("r-{}\n", i);
  std::thread requests([&] { publish_lines(broker_->tcp_port(), WorkerRig::inbox_topic(), 1, lines); });
  rig.mark_ready(generation);  // the outbox starts draining
  const bool all_seen = run_until(rig, [&] { return seen.size() == kRequests; });
  requests.join();
  EXPECT_TRUE(all_seen) << seen.size() << " of " << kRequests << " requests handed on";
  // The worker's files are consistent whenever it waits, which is when
  // this looks.
  EXPECT_TRUE(run_until(rig, [&] { return rig.reopen_store().outbox().size() == 0; }))
      << "the outbox did not drain";

  EXPECT_EQ(log_.count("failed to ACK"), 0) << log_.text();
  EXPECT_EQ(count_of(broker_->log(), "Received PUBACK from keshd-"), kRequests);
  rig.stop();
  EXPECT_EQ(rig.reopen_store().inbox().size(), 0u);
}

// A full inbox refuses each publication of a stream; it says so once, and
// after the interval once more with the count it held back in between.
TEST_F(WorkerBurst, AFullInboxWarnsOncePerIntervalWithTheCountHeldBack) {
  WorkerRig rig("burst-full");
  auto clock = std::make_shared<FakeLinkClock>();
  rig.environment().clock = clock;

  write_log<durable_queue::DurableInbound>(
      rig.dir() / "mqtt" / "inbox.log", durable_queue::kInboxCapacity, [](std::size_t i) {
        return durable_queue::DurableInbound{WorkerRig::inbox_topic(), fmt::format("pending-{}", i), false,
                                             std::nullopt};
      });
  rig.start(broker_->tcp_url(), {{WorkerRig::inbox_topic(), {false, QoS::AtLeastOnce}}});
  rig.next_event_of<worker_event::SubscriptionsRestored>();

  // At QoS 0 the broker's in-flight window does not hold the stream back.
  constexpr std::size_t kRefused = 500;
  std::string lines;
  for (std::size_t i = 0; i < kRefused; ++i)
    lines += fmt::format("refused-{}\n", i);
  ASSERT_EQ(publish_lines(broker_->tcp_port(), WorkerRig::inbox_topic(), 0, lines).exit_code, 0);
  ASSERT_TRUE(
      run_until(rig, [&] { return count_of(broker_->log(), "Sending PUBLISH to keshd-") >= kRefused; }));
  rig.turn_for(500ms);
  rig.settle();
  clock->advance(10s);
  ASSERT_EQ(publish_lines(broker_->tcp_port(), WorkerRig::inbox_topic(), 0, "after the interval\n").exit_code,
            0);
  ASSERT_TRUE(run_until(
      rig, [&] { return log_.count("durable MQTT inbox is full") >= 2; }, 60s))
      << log_.text();
  rig.turn_for(300ms);

  const std::string message = "durable MQTT inbox is full; withholding broker ACK until business ACK";
  EXPECT_EQ(log_.count(message), 2) << log_.text();
  std::smatch held;
  const std::string text = log_.text();
  ASSERT_TRUE(std::regex_search(text, held, std::regex("max_bytes=67108864 suppressed=(\\d+)"))) << text;
  EXPECT_EQ(std::stoul(held[1]), kRefused - 1) << "the count of the stream held back";
  EXPECT_EQ(rig.reopen_store().inbox().size(), durable_queue::kInboxCapacity);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
