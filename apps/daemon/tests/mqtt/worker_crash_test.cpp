// The durable inbox under kill -9: a worker process is killed at random
// moments while publications arrive, restarted, and finally drained. Every
// delivery the worker acknowledged to the broker (read from the broker's
// packet log) must reach the consumer, under one inbox id, and the inbox
// must end empty. With replies, the consumer answers each request through
// the durable outbox before it acknowledges it, as the daemon server does:
// every acknowledged request must then also be answered, and no durable
// file may hold a damaged line.
//
// The worker side runs in a child process: this same test program, started
// with KESHD_WORKER_CRASH_CHILD naming its folder.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kTeam = "team-1";
constexpr std::string_view kActor = "crash-actor-1";
constexpr std::string_view kChildEnv = "KESHD_WORKER_CRASH_CHILD";
constexpr std::string_view kBrokerEnv = "KESHD_WORKER_CRASH_BROKER";
constexpr std::string_view kDrainEnv = "KESHD_WORKER_CRASH_DRAIN";
constexpr std::string_view kPublishEnv = "KESHD_WORKER_CRASH_PUBLISH";
constexpr std::string_view kReplyEnv = "KESHD_WORKER_CRASH_REPLY";
constexpr std::string_view kSeedEnv = "KESHD_WORKER_KILL_SEED";
constexpr std::string_view kOutTopic = "kesh/team-1/crash/out";
constexpr std::string_view kReplyTopic = "kesh/team-1/crash/replies";

std::string request_topic() {
  return fmt::format("kesh/{}/{}/rpc/req", kTeam, kActor);
}

// Message i has a payload of a length no other message has, so the broker's
// log, which names lengths and not contents, tells which one it delivered.
std::string payload_for(std::size_t i) {
  quorval::RpcRequest request;
  request.request_id = fmt::format("m-{}-{}", i, std::string(i, 'x'));
  std::vector<std::uint8_t> bytes;
  (void)request.encode(bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::string message_id_of(const std::string& payload) {
  auto request = quorval::RpcRequest::decode(
      std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  return request ? request->request_id : "<undecodable>";
}

// --- the child: one worker and a consumer that records, then acknowledges

std::string reply_to(const std::string& message_id) {
  return "re:" + message_id;
}

// Stores the reply to a request in the outbox; whether the worker took it.
asio::awaitable<bool> answer_request(core::sync::Sender<publisher::MqttCommand>& commands,
                                     const std::string& message_id) {
  auto [reply, answer] = core::sync::oneshot<publisher::CommandResult>();
  publisher::MqttCommand command =
      publisher::Publish{std::string(kReplyTopic), reply_to(message_id), std::move(reply), false,
                         quorval::mqtt::QoS::AtLeastOnce};
  co_await commands.send(std::move(command));
  auto answered = co_await answer.receive();
  co_return answered&&* answered;
}

// With `commands`, each request is answered before it is acknowledged,
// after a while of handling it as the daemon server would; one whose answer
// was not stored stays in the inbox for the next worker.
asio::awaitable<void> consume(core::sync::Receiver<MqttInbound> inbound,
                              core::sync::Sender<InboundDisposition> verdicts, int ledger,
                              std::optional<core::sync::Sender<publisher::MqttCommand>> commands) {
  for (;;) {
    auto item = co_await inbound.receive();
    if (!item) co_return;
    const std::string message_id = message_id_of(item->payload);
    const std::string line = fmt::format("{} {}\n", item->id, message_id);
    if (::write(ledger, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::fdatasync(ledger);
    if (commands) {
      asio::steady_timer handling(co_await asio::this_coro::executor, 20ms);
      co_await handling.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!co_await answer_request(*commands, message_id)) continue;
    }
    InboundDisposition verdict{item->id, disposition::Ack{}};
    co_await verdicts.send(std::move(verdict));
  }
}

// Publishes "p-<i>" for every i after the last one recorded, recording each
// once the worker has answered it stored.
asio::awaitable<void> publish_all(core::sync::Sender<publisher::MqttCommand> commands, std::size_t count,
                                  std::size_t first, int ledger) {
  for (std::size_t i = first; i < count; ++i) {
    auto [reply, answer] = core::sync::oneshot<publisher::CommandResult>();
    publisher::MqttCommand command =
        publisher::Publish{std::string(kOutTopic), fmt::format("p-{}", i), std::move(reply), false,
                           quorval::mqtt::QoS::AtLeastOnce};
    co_await commands.send(std::move(command));
    auto answered = co_await answer.receive();
    if (!answered || !*answered) continue;
    const std::string line = fmt::format("p-{}\n", i);
    if (::write(ledger, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    ::fdatasync(ledger);
  }
  std::cout << "published" << std::endl;
}

std::size_t published_so_far(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::size_t count = 0;
  while (std::getline(in, line))
    ++count;
  return count;
}

asio::awaitable<void> mark_ready(core::sync::Receiver<WorkerEvent> events,
                                 core::sync::Sender<WorkerControl> control,
                                 std::shared_ptr<std::atomic<bool>> idle_seen) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return;
    if (auto* connected = std::get_if<worker_event::TransportConnected>(&*event)) {
      std::cout << "connected " << connected->generation << std::endl;
    } else if (auto* restored = std::get_if<worker_event::SubscriptionsRestored>(&*event)) {
      auto [reply, answer] = core::sync::oneshot<bool>();
      WorkerControl ready = worker_control::MarkReady{restored->generation, 1, std::move(reply)};
      co_await control.send(std::move(ready));
      co_await answer.receive();
      std::cout << "ready" << std::endl;
    } else if (std::holds_alternative<worker_event::Exited>(*event)) {
      idle_seen->store(true);
      co_return;
    }
  }
}

int run_child(const fs::path& dir, const std::string& broker_url, bool drain, std::size_t publish,
              bool reply) {
  asio::io_context io;
  config::DaemonConfig config;
  config.actor.id = std::string(kActor);
  config.actor.name = "crash";
  config.active_team = std::string(kTeam);
  config.mqtt.broker_url = broker_url;
  auto [events_tx, events_rx] = core::sync::channel<WorkerEvent>(kWorkerEventCapacity);
  auto [inbound_tx, inbound_rx] = core::sync::channel<MqttInbound>(kInboundCapacity);
  WorkerStart start{.config = config,
                    .username = "u",
                    .password = "p",
                    .backend = nullptr,
                    .start_generation = 0,
                    .worker_generation = 1,
                    .tracked = {{request_topic(), {false, quorval::mqtt::QoS::AtLeastOnce}}},
                    .events = std::move(events_tx),
                    .inbound = std::move(inbound_tx),
                    .connected = std::make_shared<std::atomic<bool>>(false),
                    .heartbeat = std::make_shared<MqttHeartbeat>(MqttHeartbeat::now_ms())};
  auto spawner = worker_spawner(daemon_worker_environment(dir / "mqtt", [] { return false; }));
  std::optional<WorkerHandle> handle = spawner(io.get_executor(), std::move(start));
  const int ledger = ::open((dir / "ledger").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (ledger < 0) return 3;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::sync::Sender<publisher::MqttCommand>> replies;
  if (reply) replies = handle->commands;
  asio::co_spawn(io, consume(std::move(inbound_rx), handle->dispositions, ledger, std::move(replies)),
                 asio::detached);
  asio::co_spawn(io, mark_ready(std::move(events_rx), handle->control, exited), asio::detached);
  if (publish > 0) {
    const int published =
        ::open((dir / "published").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (published < 0) return 3;
    asio::co_spawn(io, publish_all(handle->commands, publish, published_so_far(dir / "published"), published),
                   asio::detached);
  }
  if (!drain) {
    io.run();  // until killed
    return 0;
  }
  // Drain: give the worker time to hand on and settle every stored item,
  // then stop it and report what the inbox still holds.
  io.run_for(5s);
  handle->stop.send(std::monostate{});
  while (!exited->load())
    io.run_one_for(100ms);
  handle.reset();
  io.run_for(200ms);
  auto store = durable_queue::DurableMqttStore::open_at(dir / "mqtt");
  if (!store) return 4;
  std::cout << "inbox " << store->inbox().size() << std::endl;
  std::cout << "outbox " << store->outbox().size() << std::endl;
  return 0;
}

TEST(WorkerCrashChild, Run) {
  const char* dir = std::getenv(std::string(kChildEnv).c_str());
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash test";
  const char* publish = std::getenv(std::string(kPublishEnv).c_str());
  std::exit(run_child(dir, std::getenv(std::string(kBrokerEnv).c_str()),
                      std::getenv(std::string(kDrainEnv).c_str()) != nullptr,
                      publish == nullptr ? 0 : std::stoul(publish),
                      std::getenv(std::string(kReplyEnv).c_str()) != nullptr));
}

// --- the parent

std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

quorval::testing::Child start_child(const fs::path& dir, const std::string& broker_url, bool drain,
                                    std::size_t publish = 0, bool reply = false) {
  quorval::testing::RunOptions options;
  if (publish > 0) options.env[std::string(kPublishEnv)] = std::to_string(publish);
  if (reply) options.env[std::string(kReplyEnv)] = "1";
  options.env[std::string(kChildEnv)] = dir.string();
  options.env[std::string(kBrokerEnv)] = broker_url;
  if (drain) options.env[std::string(kDrainEnv)] = "1";
  options.timeout = 60s;
  return quorval::testing::Child::spawn({self_path(), "--gtest_filter=WorkerCrashChild.Run"}, options);
}

// Inbox ids and message ids as the consumer recorded them.
std::map<std::string, std::set<std::uint64_t>> read_ledger(const fs::path& path) {
  std::map<std::string, std::set<std::uint64_t>> ids;
  std::ifstream in(path);
  std::uint64_t inbox_id = 0;
  std::string message_id;
  while (in >> inbox_id >> message_id)
    ids[message_id].insert(inbox_id);
  return ids;
}

// The messages the worker's client acknowledged, from the broker's packet
// log: per connection, "Sending PUBLISH to <client> (… mN, … (L bytes))"
// names the message by its length and "Received PUBACK from <client> (Mid: N"
// acknowledges it.
std::set<std::string> acknowledged_by_worker(const std::string& log, const std::string& client_id,
                                             const std::map<std::size_t, std::string>& by_length) {
  std::set<std::string> acked;
  std::map<int, std::size_t> sent;  // mid -> payload length, this connection
  const std::regex connected("New client connected from .* as " + client_id + " ");
  const std::regex sending("Sending PUBLISH to " + client_id +
                           " \\(d\\d, q1, r\\d, m(\\d+), .*\\((\\d+) bytes\\)\\)");
  const std::regex puback("Received PUBACK from " + client_id + " \\(Mid: (\\d+)");
  std::istringstream lines(log);
  std::string line;
  std::smatch match;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, connected)) {
      sent.clear();
    } else if (std::regex_search(line, match, sending)) {
      sent[std::stoi(match[1])] = std::stoul(match[2]);
    } else if (std::regex_search(line, match, puback)) {
      auto found = sent.find(std::stoi(match[1]));
      if (found == sent.end()) continue;
      auto message = by_length.find(found->second);
      if (message != by_length.end()) acked.insert(message->second);
    }
  }
  return acked;
}

// Publishes requests first to first + count - 1 at QoS 1, one after the
// other, on a thread of their own; join it before the broker goes.
std::thread publish_requests(std::uint16_t port, std::size_t first, std::size_t count) {
  return std::thread([port, first, count] {
    for (std::size_t i = first; i < first + count; ++i) {
      quorval::testing::RunOptions options;
      options.stdin_text = payload_for(i);
      options.timeout = 20s;
      quorval::testing::run(
          {"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1", "-t", request_topic(), "-s"},
          options);
    }
  });
}

TEST(WorkerCrash, EveryAcknowledgedDeliveryReachesTheConsumerOnceAfterKills) {
  quorval::testing::MosquittoBroker::Options options;
  options.log_packets = true;
  auto broker = quorval::testing::MosquittoBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().message;
  const fs::path dir = fs::temp_directory_path() / ("mqtt-crash-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);

  constexpr std::size_t kMessages = 240;
  std::map<std::size_t, std::string> by_length;
  for (std::size_t i = 0; i < kMessages; ++i)
    by_length[payload_for(i).size()] = fmt::format("m-{}-{}", i, std::string(i, 'x'));
  ASSERT_EQ(by_length.size(), kMessages);

  // Rounds of: a child worker connects, a batch of publications starts, the
  // child is killed at a random moment while they arrive. The number of
  // rounds does not depend on how fast anything runs.
  constexpr std::size_t kRounds = 6;
  constexpr std::size_t kPerRound = kMessages / kRounds;
  std::mt19937 random(12345);
  int kills = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    quorval::testing::Child child = start_child(dir, broker->tcp_url(), false);
    ASSERT_TRUE(child.wait_for_output("ready", 30s)) << child.err();
    std::thread publisher = publish_requests(broker->tcp_port(), round * kPerRound, kPerRound);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    child.signal(SIGKILL);
    child.wait(10s);
    ++kills;
    publisher.join();
  }

  quorval::testing::Child drain = start_child(dir, broker->tcp_url(), true);
  auto drained = drain.wait(60s);
  ASSERT_TRUE(drained);
  EXPECT_NE(drained->out.find("inbox 0"), std::string::npos) << drained->out << drained->err;

  const auto ledger = read_ledger(dir / "ledger");
  const auto acked = acknowledged_by_worker(broker->log(), "keshd-crash-ac", by_length);
  EXPECT_GT(kills, 2);
  EXPECT_FALSE(acked.empty()) << "the broker log shows no acknowledgement at all";
  for (const auto& message : acked)
    EXPECT_TRUE(ledger.contains(message)) << "acknowledged to the broker but never consumed: " << message;
  for (const auto& [message, inbox_ids] : ledger)
    EXPECT_EQ(inbox_ids.size(), 1u) << message << " was stored under more than one inbox id";
  fs::remove_all(dir);
}

TEST(WorkerCrash, EveryPublishReportedStoredArrivesAfterKills) {
  auto broker = quorval::testing::MosquittoBroker::start();
  ASSERT_TRUE(broker) << broker.error().message;
  const fs::path dir = fs::temp_directory_path() / ("mqtt-crash-out-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  quorval::testing::Child subscriber = quorval::testing::Child::spawn(
      {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker->tcp_port()), "-q",
       "1", "-t", std::string(kOutTopic), "-d"},
      {.timeout = 120s});
  ASSERT_TRUE(subscriber.wait_for_output("SUBACK", 10s));

  constexpr std::size_t kMessages = 300;
  std::mt19937 random(54321);
  int kills = 0;
  while (published_so_far(dir / "published") < kMessages && kills < 200) {
    // Kill each child a little after it has made progress, so every round
    // ends somewhere in the middle of its publishing.
    const std::size_t before = published_so_far(dir / "published");
    quorval::testing::Child child = start_child(dir, broker->tcp_url(), false, kMessages);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (published_so_far(dir / "published") == before && child.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 40'000));
    child.signal(SIGKILL);
    child.wait(10s);
    ++kills;
  }
  quorval::testing::Child drain = start_child(dir, broker->tcp_url(), true, kMessages);
  auto drained = drain.wait(60s);
  ASSERT_TRUE(drained);
  EXPECT_NE(drained->out.find("outbox 0"), std::string::npos) << drained->out << drained->err;
  subscriber.stop();

  std::set<std::string> received;
  {
    std::istringstream lines(subscriber.out());
    std::string line;
    while (std::getline(lines, line))
      if (line.starts_with("p-")) received.insert(line);
  }
  std::ifstream ledger(dir / "published");
  std::string line;
  std::size_t stored = 0;
  while (std::getline(ledger, line)) {
    ++stored;
    EXPECT_TRUE(received.contains(line)) << "reported stored but never arrived: " << line;
  }
  EXPECT_EQ(stored, kMessages);
  EXPECT_GT(kills, 2);
  fs::remove_all(dir);
}

struct LogLines {
  std::size_t lines = 0;
  std::size_t torn_tails = 0;
  std::vector<std::string> damaged;  // "<file>:<line>"
};

// Every line of every durable log must be one whole JSON record, except
// that a kill in the middle of an append may leave a partial last line
// (the next open cuts it off) when `torn_tail_allowed`.
LogLines check_durable_logs(const fs::path& mqtt_dir, bool torn_tail_allowed) {
  LogLines seen;
  for (const char* name : {"inbox.log", "outbox.log", "dead-letter.log", "inbox-dedup.log"}) {
    std::ifstream in(mqtt_dir / name, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ++seen.lines;
      if (nlohmann::json::accept(lines[i])) continue;
      if (torn_tail_allowed && i + 1 == lines.size()) {
        ++seen.torn_tails;
        continue;
      }
      seen.damaged.push_back(fmt::format("{}:{}", name, i + 1));
    }
  }
  return seen;
}

std::uint32_t kill_seed() {
  if (const char* given = std::getenv(std::string(kSeedEnv).c_str())) return std::stoul(given);
  return std::random_device{}();
}

// Kills a worker answering a stream of QoS 1 requests at random moments,
// about fifty times or until the kill phase's time is up (then it stops
// killing; the checks run all the same). The seed is logged: rerun with
// KESHD_WORKER_KILL_SEED=<seed> to replay the same moments.
TEST(WorkerCrash, EveryAcknowledgedRequestIsStoredAndAnsweredAcrossRandomKills) {
  const std::uint32_t seed = kill_seed();
  std::cout << "kill seed " << seed << std::endl;
  ::testing::Test::RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE(fmt::format("{}={}", kSeedEnv, seed));

  quorval::testing::MosquittoBroker::Options options;
  options.log_packets = true;
  auto broker = quorval::testing::MosquittoBroker::start(options);
  ASSERT_TRUE(broker) << broker.error().message;
  const fs::path dir = fs::temp_directory_path() / ("mqtt-kill-loop-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  quorval::testing::Child replies = quorval::testing::Child::spawn(
      {"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker->tcp_port()), "-q",
       "1", "-t", std::string(kReplyTopic), "-d"},
      {.timeout = 300s});
  ASSERT_TRUE(replies.wait_for_output("SUBACK", 10s));

  constexpr int kMaxKills = 50;
  constexpr std::size_t kPerRound = 6;
  constexpr auto kKillPhase = 50s;
  std::map<std::size_t, std::string> by_length;
  for (std::size_t i = 0; i < kMaxKills * kPerRound; ++i)
    by_length[payload_for(i).size()] = fmt::format("m-{}-{}", i, std::string(i, 'x'));

  std::mt19937 random(seed);
  const auto kill_phase_ends = std::chrono::steady_clock::now() + kKillPhase;
  int kills = 0;
  std::size_t sent = 0;
  std::size_t torn_tails = 0;
  while (kills < kMaxKills && std::chrono::steady_clock::now() < kill_phase_ends) {
    quorval::testing::Child child = start_child(dir, broker->tcp_url(), false, 0, true);
    ASSERT_TRUE(child.wait_for_output("ready", 30s)) << child.err();
    std::thread publisher = publish_requests(broker->tcp_port(), sent, kPerRound);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    child.signal(SIGKILL);
    child.wait(10s);
    ++kills;
    publisher.join();
    sent += kPerRound;
    const LogLines logs = check_durable_logs(dir / "mqtt", true);
    torn_tails += logs.torn_tails;
    EXPECT_TRUE(logs.damaged.empty())
        << "after kill " << kills << ": damaged lines " << fmt::format("{}", fmt::join(logs.damaged, ", "));
  }
  std::cout << "kills " << kills << ", requests " << sent << ", torn tails cut at the next open "
            << torn_tails << std::endl;

  // Drain until the inbox and the outbox are empty: every stored request
  // answered and every answer sent.
  bool drained = false;
  std::string last_drain;
  for (int attempt = 0; attempt < 10 && !drained; ++attempt) {
    quorval::testing::Child drain = start_child(dir, broker->tcp_url(), true, 0, true);
    auto finished = drain.wait(60s);
    ASSERT_TRUE(finished);
    last_drain = finished->out + finished->err;
    drained = finished->out.find("inbox 0") != std::string::npos &&
              finished->out.find("outbox 0") != std::string::npos;
  }
  EXPECT_TRUE(drained) << last_drain;
  const LogLines logs = check_durable_logs(dir / "mqtt", false);
  EXPECT_TRUE(logs.damaged.empty()) << "after the drain: damaged lines "
                                    << fmt::format("{}", fmt::join(logs.damaged, ", "));

  const auto acked = acknowledged_by_worker(broker->log(), "keshd-crash-ac", by_length);
  const auto ledger = read_ledger(dir / "ledger");
  // Every answer has left the outbox, so the broker has it; the reader
  // prints it soon after.
  const auto answered = [&] {
    std::set<std::string> seen;
    std::istringstream lines(replies.out());
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("re:")) seen.insert(line);
    return seen;
  };
  const auto wait_until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < wait_until &&
         !std::ranges::all_of(acked, [&](const std::string& m) { return answered().contains(reply_to(m)); }))
    std::this_thread::sleep_for(100ms);
  const std::set<std::string> replies_seen = answered();
  replies.stop();

  EXPECT_GT(kills, 2);
  EXPECT_FALSE(acked.empty()) << "the broker log shows no acknowledgement at all";
  for (const auto& message : acked) {
    EXPECT_TRUE(ledger.contains(message)) << "acknowledged to the broker but never handed on: " << message;
    EXPECT_TRUE(replies_seen.contains(reply_to(message)))
        << "acknowledged to the broker but never answered: " << message;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
