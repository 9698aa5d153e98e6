// Inbound throughput of the daemon's MQTT link: the supervisor with a real
// worker (our own client, the durable store on disk) against a real mosquitto
// broker, and a consumer that acknowledges every item it is handed.
//
//   BM_InboundAck   a publisher client (our own, on its own thread) sends N
//                   QoS 1 request publications (each with its own request
//                   id, so admission records it for deduplication) as fast
//                   as the broker takes them; the time runs from the first
//                   publish until the last item has left the durable inbox.
//     inbound_per_s       N / that time.
//     fsync_floor_per_s   1 / the time of the 4 synced appends one message
//                         costs (admission: inbox Put + dedup Insert; Ack:
//                         inbox Ack + dedup Remove), the same lines to two
//                         logs in the store's folder through descriptors held
//                         open, measured in the same iteration. The store
//                         opens and closes its log for every append; that
//                         cost is the link's, not the floor's.
//     store_floor_per_s   the same appends made as the store makes them
//                         (open, write, sync, close each time).
//     mosquitto_sub_per_s the same N publications received at QoS 1 by
//                         mosquitto_sub -C N: N / (first publish to its exit).
//     vs_floor            fsync_floor_per_s / inbound_per_s (the goal is at
//                         most 1.2).
//     vs_store_floor      store_floor_per_s / inbound_per_s: what the link
//                         adds to the store's own appends.
//
// Run with every other benchmark through `./quorval.sh bench`, or alone:
//   cmake --preset bench && cmake --build --preset bench --target mqtt_bench
//   build/bench/bench/mqtt_bench
// The daemon's logging is kept to errors unless SPDLOG_LEVEL asks for more.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include "fakes/fake_backend.hpp"
#include "mqtt/durable_queue/dedup.hpp"
#include "mqtt/durable_queue/log_file.hpp"
#include "mqtt/durable_queue/records.hpp"
#include "mqtt/publisher/mqtt_publisher.hpp"
#include "mqtt/supervisor/supervisor.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/fileio/io.hpp"
#include "quorval/mqtt/client.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace sv = keshd::mqtt::supervisor;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTeam = "team-1";
constexpr std::string_view kActor = "actor-0123456789";
constexpr std::size_t kMessages = 500;
constexpr int kFloorRounds = 100;

std::string request_topic() {
  return fmt::format("kesh/{}/{}/rpc/req", kTeam, kActor);
}

// mosquitto_sub's topic: one the link is not subscribed to, so that the raw
// rate's publications never reach the daemon's inbox.
std::string raw_topic() {
  return fmt::format("kesh/{}/actor-raw/rpc/req", kTeam);
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Request publications with ids unique to the batch.
std::vector<std::string> make_payloads(std::size_t batch, std::size_t count) {
  std::vector<std::string> payloads;
  payloads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    quorval::RpcRequest request;
    request.request_id = fmt::format("bench-{}-{:06}", batch, i);
    request.requester_actor_id = "actor-peer";
    std::vector<std::uint8_t> bytes;
    (void)request.encode(bytes);
    payloads.emplace_back(bytes.begin(), bytes.end());
  }
  return payloads;
}

// Publishes every payload at QoS 1 on its own connection and io_context and
// returns once the broker acknowledged them all.
void flood(std::uint16_t port, const std::string& topic, const std::vector<std::string>& payloads) {
  asio::io_context io;
  quorval::mqtt::MqttOptions options;
  options.client_id = "bench-publisher";
  options.broker_addr = "127.0.0.1";
  options.port = port;
  auto client = quorval::mqtt::make_client(io.get_executor(), options, payloads.size() + 16);
  for (const std::string& payload : payloads) {
    if (!client.requests.try_publish(topic, quorval::mqtt::QoS::AtLeastOnce, false, payload))
      throw std::runtime_error("the publisher's request queue refused a publish");
  }
  std::optional<std::string> failure;
  asio::co_spawn(
      io,
      [](quorval::mqtt::EventLoop* events, std::size_t expected,
         std::optional<std::string>* failure) -> asio::awaitable<void> {
        std::size_t acked = 0;
        while (acked < expected) {
          auto event = co_await events->poll();
          if (!event) {
            *failure = event.error().display();
            co_return;
          }
          const auto* incoming = std::get_if<quorval::mqtt::Incoming>(&*event);
          if (incoming && std::holds_alternative<quorval::mqtt::PubAck>(incoming->packet)) ++acked;
        }
        events->close();
      }(&client.events, payloads.size(), &failure),
      asio::detached);
  io.run();
  if (failure) throw std::runtime_error("publisher: " + *failure);
}

// The four lines one message costs: its inbox Put and dedup Insert at
// admission, the inbox Ack and dedup Remove when it is acknowledged.
struct MessageLines {
  std::string inbox_put;
  std::string dedup_insert;
  std::string inbox_ack;
  std::string dedup_remove;
};

MessageLines message_lines(std::uint64_t id, const std::string& payload, const std::string& message_id) {
  namespace dq = keshd::mqtt::durable_queue;
  dq::DurableInbound item{request_topic(), payload, false, message_id};
  auto json = dq::encode_item(item);
  const std::string key = dq::dedup_key(request_topic(), message_id);
  auto insert = dq::encode_dedup_record({dq::DedupRecord::Kind::Insert, key});
  auto remove = dq::encode_dedup_record({dq::DedupRecord::Kind::Remove, key});
  if (!json || !insert || !remove) throw std::runtime_error("record encoding failed");
  return {dq::put_line(id, *json) + "\n", *insert + "\n", dq::ack_line(id) + "\n", *remove + "\n"};
}

// 1 / the time of the 4 synced appends of one message, each to its own log
// (an inbox and a dedup log in `folder`), through descriptors held open.
double fsync_floor_per_s(const fs::path& folder, const MessageLines& lines) {
  const fs::path inbox_path = folder / "floor-inbox.log";
  const fs::path dedup_path = folder / "floor-dedup.log";
  auto open = [](const fs::path& path) {
    auto fd = quorval::fileio::open_fd(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    if (!fd) throw std::runtime_error("cannot open a floor log: " + fd.error().message());
    return std::move(*fd);
  };
  auto inbox = open(inbox_path);
  auto dedup = open(dedup_path);
  auto append = [](int fd, const std::string& line) {
    if (!quorval::fileio::write_all(fd, line) || !quorval::fileio::sync_fd(fd))
      throw std::runtime_error("floor append failed");
  };
  const auto started = Clock::now();
  for (int round = 0; round < kFloorRounds; ++round) {
    append(inbox.get(), lines.inbox_put);
    append(dedup.get(), lines.dedup_insert);
    append(inbox.get(), lines.inbox_ack);
    append(dedup.get(), lines.dedup_remove);
  }
  const double elapsed = seconds(Clock::now() - started);
  inbox.reset();
  dedup.reset();
  fs::remove(inbox_path);
  fs::remove(dedup_path);
  return kFloorRounds / elapsed;
}

// As fsync_floor_per_s, but each append the way the store makes it: open,
// write, sync and close the log every time, as its file format asks.
double store_floor_per_s(const fs::path& folder, const MessageLines& lines) {
  namespace dq = keshd::mqtt::durable_queue;
  const fs::path inbox_path = folder / "floor-inbox.log";
  const fs::path dedup_path = folder / "floor-dedup.log";
  std::uint64_t inbox_end = 0;
  std::uint64_t dedup_end = 0;
  auto append = [](const fs::path& path, std::uint64_t& end, const std::string& line) {
    auto appended = dq::append_line(path, end, std::string_view(line).substr(0, line.size() - 1));
    if (!appended) throw std::runtime_error("store floor append failed: " + appended.error().message);
    end = *appended;
  };
  const auto started = Clock::now();
  for (int round = 0; round < kFloorRounds; ++round) {
    append(inbox_path, inbox_end, lines.inbox_put);
    append(dedup_path, dedup_end, lines.dedup_insert);
    append(inbox_path, inbox_end, lines.inbox_ack);
    append(dedup_path, dedup_end, lines.dedup_remove);
  }
  const double elapsed = seconds(Clock::now() - started);
  fs::remove(inbox_path);
  fs::remove(dedup_path);
  return kFloorRounds / elapsed;
}

// One supervisor with a real worker, ready and subscribed to this actor's
// request topic, on an io_context run by a small pool of threads as the
// daemon runs it (a sync on the worker's strand leaves the client, the
// supervisor and the consumer the other threads).
class Link {
 public:
  Link(const fs::path& dir, std::string broker_url) : dir_(dir) {
    backend_->answer<std::string>("auth_token", std::string("bench-password"));
    auto [publisher, commands] = keshd::mqtt::publisher::MqttPublisher::channel();
    auto [recovery, recovery_receiver] = sv::MqttRecoveryHandle::channel();
    publisher_.emplace(std::move(publisher));
    // The supervisor ends when its recovery channel closes: keep the sender.
    recovery_.emplace(std::move(recovery));
    keshd::config::DaemonConfig config;
    config.actor.id = std::string(kActor);
    config.actor.name = "bench";
    config.active_team = std::string(kTeam);
    config.mqtt.broker_url = std::move(broker_url);
    sv::SupervisorHandles handles{
        .commands = std::move(commands),
        .recovery = std::move(recovery_receiver),
        .connected = std::make_shared<std::atomic<bool>>(false),
        .snapshot = std::make_shared<sv::SharedSnapshot>(),
        .config_path = dir / "daemon.toml",
    };
    sv::SupervisorParts parts{
        .spawn_worker = sv::worker_spawner(sv::daemon_worker_environment(dir / "mqtt", [] { return false; })),
        .bootstrap_refresh = {},
    };
    supervisor_.emplace(sv::MqttSupervisor::spawn(io_.get_executor(), std::move(config), "bench-user",
                                                  "bench-password", backend_, std::move(handles),
                                                  std::move(parts)));
    events_ = supervisor_->take_events();
    inbound_ = supervisor_->take_inbound();
    for (unsigned i = 0; i < kThreads; ++i)
      threads_.emplace_back([this] { io_.run(); });
    make_ready();
  }

  ~Link() {
    if (supervisor_) {
      auto stopped = asio::co_spawn(
          io_,
          [](sv::MqttSupervisor supervisor) -> asio::awaitable<void> {
            co_await sv::MqttSupervisor::shutdown(std::move(supervisor));
          }(std::move(*supervisor_)),
          asio::use_future);
      (void)stopped.wait_for(20s);
    }
    work_.reset();
    io_.stop();
    threads_.clear();
    supervisor_.reset();
    publisher_.reset();
    recovery_.reset();
    events_ = {};
    inbound_ = {};
  }

  // Receives `count` items and acknowledges each; returns once the durable
  // inbox is empty again.
  void consume(std::size_t count) {
    auto consumed = asio::co_spawn(
        io_,
        [](keshd::core::sync::Receiver<sv::MqttInbound>* inbound, const sv::MqttSupervisor* supervisor,
           std::size_t count) -> asio::awaitable<std::size_t> {
          std::size_t disposed = 0;
          while (disposed < count) {
            auto item = co_await inbound->receive();
            if (!item) break;
            co_await supervisor->dispose_inbound(item->id, sv::disposition::Ack{});
            ++disposed;
          }
          co_return disposed;
        }(&inbound_, &*supervisor_, count),
        asio::use_future);
    if (consumed.wait_for(60s) != std::future_status::ready)
      throw std::runtime_error(fmt::format("not all of {} items were handed on", count));
    if (const std::size_t disposed = consumed.get(); disposed != count)
      throw std::runtime_error(fmt::format("only {} of {} items were handed on", disposed, count));
    const auto deadline = Clock::now() + 60s;
    while (inbox_size() != 0) {
      if (Clock::now() >= deadline)
        throw std::runtime_error(fmt::format("the durable inbox did not drain ({} left)", inbox_size()));
      std::this_thread::sleep_for(200us);
    }
  }

 private:
  static constexpr unsigned kThreads = 4;

  // Items the inbox log still holds, read without opening the store: an
  // open repairs and compacts the logs, which must not happen under the
  // running worker.
  std::size_t inbox_size() const {
    std::ifstream in(dir_ / "mqtt" / "inbox.log");
    std::set<std::uint64_t> held;
    std::string line;
    while (std::getline(in, line)) {
      auto record = keshd::mqtt::durable_queue::decode_line(line);
      if (!record) continue;  // a torn tail
      if (record->kind == keshd::mqtt::durable_queue::RawRecord::Kind::Put) held.insert(record->value);
      if (record->kind == keshd::mqtt::durable_queue::RawRecord::Kind::Ack) held.erase(record->value);
    }
    return held.size();
  }

  template <class T>
  static T await_result(std::future<T> future, const char* what) {
    if (future.wait_for(20s) != std::future_status::ready) throw std::runtime_error(what);
    return future.get();
  }

  void make_ready() {
    auto connected = await_result(asio::co_spawn(
                                      io_,
                                      [](keshd::core::sync::Receiver<sv::MqttSupervisorEvent>* events)
                                          -> asio::awaitable<std::optional<sv::MqttSupervisorEvent>> {
                                        co_return co_await events->receive();
                                      }(&events_),
                                      asio::use_future),
                                  "no event from the supervisor");
    const auto* transport =
        connected ? std::get_if<sv::supervisor_event::TransportConnected>(&*connected) : nullptr;
    if (!transport) throw std::runtime_error("the worker did not connect first");
    const bool marked =
        await_result(asio::co_spawn(
                         io_,
                         [](const sv::MqttSupervisor* supervisor, std::uint64_t generation,
                            std::uint64_t worker) -> asio::awaitable<bool> {
                           co_return co_await supervisor->mark_generation_ready(generation, worker);
                         }(&*supervisor_, transport->generation, transport->worker_generation),
                         asio::use_future),
                     "the generation did not become ready");
    if (!marked) throw std::runtime_error("the generation did not become ready");
    const auto subscribed =
        await_result(asio::co_spawn(
                         io_,
                         [](keshd::mqtt::publisher::MqttPublisher* publisher)
                             -> asio::awaitable<keshd::mqtt::publisher::PublisherResult> {
                           co_return co_await publisher->subscribe(
                               request_topic(), quorval::transport::publisher::QoS::AtLeastOnce);
                         }(&*publisher_),
                         asio::use_future),
                     "the request topic could not be subscribed");
    if (!subscribed) throw std::runtime_error("the request topic could not be subscribed");
  }

  fs::path dir_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::jthread> threads_;
  std::shared_ptr<keshd::testing::FakeBackend> backend_ = std::make_shared<keshd::testing::FakeBackend>();
  std::optional<keshd::mqtt::publisher::MqttPublisher> publisher_;
  std::optional<sv::MqttRecoveryHandle> recovery_;
  std::optional<sv::MqttSupervisor> supervisor_;
  keshd::core::sync::Receiver<sv::MqttSupervisorEvent> events_;
  keshd::core::sync::Receiver<sv::MqttInbound> inbound_;
};

// mosquitto_sub's receive rate for the same publications: from the first
// publish to its exit after N messages.
double mosquitto_sub_per_s(std::uint16_t port, const std::vector<std::string>& payloads) {
  // Line-buffered, so its "received SUBACK" shows before it exits.
  auto sub = quorval::testing::Child::spawn({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p",
                                             std::to_string(port), "-q", "1", "-t", raw_topic(), "-C",
                                             std::to_string(payloads.size()), "-d"});
  if (!sub.wait_for_output("SUBACK", 10s)) throw std::runtime_error("mosquitto_sub did not subscribe");
  const auto started = Clock::now();
  std::exception_ptr published;
  std::thread publisher([&] {
    try {
      flood(port, raw_topic(), payloads);
    } catch (...) {
      published = std::current_exception();
    }
  });
  const auto deadline = started + 120s;
  while (sub.running() && Clock::now() < deadline)
    std::this_thread::sleep_for(100us);
  const auto elapsed = Clock::now() - started;
  publisher.join();
  if (published) std::rethrow_exception(published);
  if (sub.running()) throw std::runtime_error("mosquitto_sub did not receive every message");
  return static_cast<double>(payloads.size()) / seconds(elapsed);
}

void BM_InboundAck(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
  const fs::path dir = fs::temp_directory_path() / fmt::format("mqtt-bench-{}", ::getpid());
  fs::remove_all(dir);
  auto broker = quorval::testing::MosquittoBroker::start();
  if (!broker) {
    state.SkipWithError(broker.error().message.c_str());
    return;
  }
  double inbound = 0;
  double floor = 0;
  double store_floor = 0;
  double raw = 0;
  try {
    Link link(dir, broker->tcp_url());
    std::size_t batch = 0;
    for (auto _ : state) {
      const std::vector<std::string> payloads = make_payloads(batch++, kMessages);
      const MessageLines lines = message_lines(kMessages * batch, payloads.back(),
                                               fmt::format("bench-{}-{:06}", batch - 1, kMessages - 1));
      floor += fsync_floor_per_s(dir / "mqtt", lines);
      store_floor += store_floor_per_s(dir / "mqtt", lines);

      const auto started = Clock::now();
      std::exception_ptr published;
      std::thread publisher([&] {
        try {
          flood(broker->tcp_port(), request_topic(), payloads);
        } catch (...) {
          published = std::current_exception();
        }
      });
      std::exception_ptr consumed;
      try {
        link.consume(payloads.size());
      } catch (...) {
        consumed = std::current_exception();
      }
      const auto elapsed = Clock::now() - started;
      publisher.join();
      if (published) std::rethrow_exception(published);
      if (consumed) std::rethrow_exception(consumed);
      state.SetIterationTime(seconds(elapsed));
      inbound += static_cast<double>(payloads.size()) / seconds(elapsed);

      raw += mosquitto_sub_per_s(broker->tcp_port(), make_payloads(batch++, kMessages));
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
  fs::remove_all(dir);
  const auto avg = benchmark::Counter::kAvgIterations;
  state.counters["messages"] = static_cast<double>(kMessages);
  state.counters["inbound_per_s"] = benchmark::Counter(inbound, avg);
  state.counters["fsync_floor_per_s"] = benchmark::Counter(floor, avg);
  state.counters["mosquitto_sub_per_s"] = benchmark::Counter(raw, avg);
  state.counters["store_floor_per_s"] = benchmark::Counter(store_floor, avg);
  state.counters["vs_floor"] = benchmark::Counter(inbound > 0 ? floor / inbound : 0.0);
  state.counters["vs_store_floor"] = benchmark::Counter(inbound > 0 ? store_floor / inbound : 0.0);
}

BENCHMARK(BM_InboundAck)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
