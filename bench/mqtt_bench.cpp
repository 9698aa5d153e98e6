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
//     fsync_floor_per_s   1 / the time of 4 synced appends of a record the
//                         size of one inbox record to a log in the store's
//                         folder (admission: inbox put + dedup key; Ack:
//                         inbox ack + dedup removal), measured in the same
//                         iteration.
//     mosquitto_sub_per_s the same N publications received at QoS 1 by
//                         mosquitto_sub -C N: N / (first publish to its exit).
//     vs_floor            fsync_floor_per_s / inbound_per_s (the goal is at
//                         most 1.2).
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
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/cfg/env.h>
#include <spdlog/spdlog.h>

#include "fakes/fake_backend.hpp"
#include "mqtt/durable_queue/records.hpp"
#include "mqtt/durable_queue/store.hpp"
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

// 1 / the time of 4 synced appends of `record` to a log in `folder`.
double fsync_floor_per_s(const fs::path& folder, const std::string& record) {
  const fs::path path = folder / "fsync-floor.log";
  auto fd = quorval::fileio::open_fd(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
  if (!fd) throw std::runtime_error("cannot open the floor log: " + fd.error().message());
  const auto started = Clock::now();
  for (int round = 0; round < kFloorRounds; ++round) {
    for (int append = 0; append < 4; ++append) {
      if (!quorval::fileio::write_all(fd->get(), record) || !quorval::fileio::sync_fd(fd->get()))
        throw std::runtime_error("floor append failed");
    }
  }
  const double elapsed = seconds(Clock::now() - started);
  fd->reset();
  fs::remove(path);
  return kFloorRounds / elapsed;
}

// One supervisor with a real worker, ready and subscribed to this actor's
// request topic, on an io_context this thread drives.
class Link {
 public:
  Link(const fs::path& dir, std::string broker_url) : dir_(dir) {
    backend_->answer<std::string>("auth_token", std::string("bench-password"));
    auto [publisher, commands] = keshd::mqtt::publisher::MqttPublisher::channel();
    auto [recovery, recovery_receiver] = sv::MqttRecoveryHandle::channel();
    publisher_.emplace(std::move(publisher));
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
    make_ready();
  }

  ~Link() {
    if (supervisor_) {
      bool stopped = false;
      asio::co_spawn(
          io_,
          [](sv::MqttSupervisor supervisor, bool* stopped) -> asio::awaitable<void> {
            co_await sv::MqttSupervisor::shutdown(std::move(supervisor));
            *stopped = true;
          }(std::move(*supervisor_), &stopped),
          asio::detached);
      supervisor_.reset();
      run_until([&] { return stopped; }, 20s);
    }
    publisher_.reset();
    events_ = {};
    inbound_ = {};
    io_.restart();
    io_.poll();
  }

  // Receives `count` items and acknowledges each; returns once the durable
  // inbox is empty again.
  void consume(std::size_t count) {
    std::size_t disposed = 0;
    asio::co_spawn(
        io_,
        [](keshd::core::sync::Receiver<sv::MqttInbound>* inbound, const sv::MqttSupervisor* supervisor,
           std::size_t count, std::size_t* disposed) -> asio::awaitable<void> {
          while (*disposed < count) {
            auto item = co_await inbound->receive();
            if (!item) co_return;
            co_await supervisor->dispose_inbound(item->id, sv::disposition::Ack{});
            ++*disposed;
          }
        }(&inbound_, &*supervisor_, count, &disposed),
        asio::detached);
    if (!run_until([&] { return disposed == count; }, 60s))
      throw std::runtime_error(fmt::format("only {} of {} items were handed on", disposed, count));
    if (!run_until([&] { return inbox_size() == 0; }, 60s))
      throw std::runtime_error("the durable inbox did not drain");
  }

 private:
  template <class Done>
  bool run_until(Done done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    io_.restart();
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      io_.run_one_for(1ms);
    }
    return true;
  }

  std::size_t inbox_size() const {
    auto store = keshd::mqtt::durable_queue::DurableMqttStore::open_at(dir_ / "mqtt");
    if (!store) throw std::runtime_error(store.error().message);
    return store->inbox().size();
  }

  sv::MqttSupervisorEvent next_event() {
    std::optional<sv::MqttSupervisorEvent> event;
    asio::co_spawn(
        io_,
        [](keshd::core::sync::Receiver<sv::MqttSupervisorEvent>* events,
           std::optional<sv::MqttSupervisorEvent>* out) -> asio::awaitable<void> {
          auto received = co_await events->receive();
          if (received) *out = std::move(*received);
        }(&events_, &event),
        asio::detached);
    if (!run_until([&] { return event.has_value(); }, 20s))
      throw std::runtime_error("no event from the supervisor");
    return std::move(*event);
  }

  void make_ready() {
    auto connected = next_event();
    const auto* transport = std::get_if<sv::supervisor_event::TransportConnected>(&connected);
    if (!transport) throw std::runtime_error("the worker did not connect first");
    std::optional<bool> marked;
    asio::co_spawn(
        io_,
        [](const sv::MqttSupervisor* supervisor, std::uint64_t generation, std::uint64_t worker,
           std::optional<bool>* out) -> asio::awaitable<void> {
          *out = co_await supervisor->mark_generation_ready(generation, worker);
        }(&*supervisor_, transport->generation, transport->worker_generation, &marked),
        asio::detached);
    if (!run_until([&] { return marked.has_value(); }, 20s) || !*marked)
      throw std::runtime_error("the generation did not become ready");

    std::optional<keshd::mqtt::publisher::PublisherResult> subscribed;
    asio::co_spawn(
        io_,
        [](keshd::mqtt::publisher::MqttPublisher* publisher,
           std::optional<keshd::mqtt::publisher::PublisherResult>* out) -> asio::awaitable<void> {
          *out =
              co_await publisher->subscribe(request_topic(), quorval::transport::publisher::QoS::AtLeastOnce);
        }(&*publisher_, &subscribed),
        asio::detached);
    if (!run_until([&] { return subscribed.has_value(); }, 20s) || !*subscribed)
      throw std::runtime_error("the request topic could not be subscribed");
  }

  fs::path dir_;
  asio::io_context io_;
  std::shared_ptr<keshd::testing::FakeBackend> backend_ = std::make_shared<keshd::testing::FakeBackend>();
  std::optional<keshd::mqtt::publisher::MqttPublisher> publisher_;
  std::optional<sv::MqttSupervisor> supervisor_;
  keshd::core::sync::Receiver<sv::MqttSupervisorEvent> events_;
  keshd::core::sync::Receiver<sv::MqttInbound> inbound_;
};

// mosquitto_sub's receive rate for the same publications: from the first
// publish to its exit after N messages.
double mosquitto_sub_per_s(std::uint16_t port, const std::vector<std::string>& payloads) {
  auto sub = quorval::testing::Child::spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port),
                                             "-q", "1", "-t", request_topic(), "-C",
                                             std::to_string(payloads.size()), "-d"});
  if (!sub.wait_for_output("SUBACK", 10s)) throw std::runtime_error("mosquitto_sub did not subscribe");
  const auto started = Clock::now();
  std::exception_ptr published;
  std::thread publisher([&] {
    try {
      flood(port, request_topic(), payloads);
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
  double raw = 0;
  try {
    Link link(dir, broker->tcp_url());
    std::size_t batch = 0;
    for (auto _ : state) {
      const std::vector<std::string> payloads = make_payloads(batch++, kMessages);
      keshd::mqtt::durable_queue::DurableInbound item{request_topic(), payloads.back(), false,
                                                      "bench-0-000000"};
      auto json = keshd::mqtt::durable_queue::encode_item(item);
      if (!json) throw std::runtime_error("record encoding failed");
      const std::string record = keshd::mqtt::durable_queue::put_line(kMessages * batch, *json) + "\n";
      floor += fsync_floor_per_s(dir / "mqtt", record);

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
  state.counters["vs_floor"] = benchmark::Counter(inbound > 0 ? floor / inbound : 0.0);
}

BENCHMARK(BM_InboundAck)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
