/*
 * Drives one worker from the test's own thread: commands, controls, verdicts and the stop go in
 * through the channels of the worker's handle, and events and inbound items come back through two
 * receivers. The worker makes progress only while a method here turns the io_context, so a method
 * that waits spawns a receive on it and drives until that is done. Changes to environment() count
 * only before start(), and whatever uses the handle needs start() first. next_event(),
 * next_inbound() and mark_ready() throw when their wait brings no answer, while command() turns a
 * missing or dropped reply into an error result.
 */
#pragma once

// One MQTT worker generation on this thread's io_context, with a real store
// in a temp folder and the daemon's client; a test may swap the clock, the
// backend, the broker address and the DNS-over-HTTPS resolver before start().

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "fakes/spawned.hpp"
#include "mqtt/durable_queue/store.hpp"
#include "mqtt/supervisor/worker.hpp"
#include "quorval/testing/mosquitto_broker.hpp"
#include "quorval/testing/subprocess.hpp"

namespace keshd::mqtt::supervisor::testing {

// How often `needle` occurs in `text` (lines of a broker's or our own log).
inline std::size_t count_of(const std::string& text, const std::string& needle) {
  // The search goes on after the whole match, so overlapping matches count once: "aa" occurs once
  // in "aaa". `needle` must not be empty, or the search would never move forward.
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// A broker that logs every packet it sends and receives, so that a test can
// read from its log which deliveries the worker acknowledged.
inline quorval::testing::MosquittoBroker packet_logging_broker() {
  quorval::testing::MosquittoBroker::Options options;
  options.log_packets = true;
  auto broker = quorval::testing::MosquittoBroker::start(options);
  // A gtest ASSERT cannot be used in a function that returns a value, so a broker that does not
  // start is reported by an exception.
  if (!broker) throw std::runtime_error(broker.error().message);
  return std::move(*broker);
}

class WorkerRig {
 public:
  // config() and inbox_topic() both build on these two, so the topic a test uses names the same
  // team and actor as the worker's configuration.
  static constexpr std::string_view kTeam = "team-1";
  static constexpr std::string_view kActor = "actor-0123456789";

  // The process id keeps test processes that run at the same time apart, and `name` keeps the rigs
  // of one process apart. `name` becomes a single folder name, so it must not hold a '/'.
  explicit WorkerRig(std::string name)
      : dir_(std::filesystem::temp_directory_path() /
             ("mqtt-worker-rig-" + std::to_string(::getpid()) + "-" + std::move(name))) {
    // A process that had the same id earlier may have left a folder behind, and its stored items
    // would show up in this test.
    std::filesystem::remove_all(dir_);
    environment_ = daemon_worker_environment(dir_ / "mqtt", [] { return false; });
  }

  ~WorkerRig() {
    // The order matters: the worker is stopped while its channels and the io_context still exist,
    // then the receivers are dropped, then the handlers that are still ready get a last run, and
    // only then does the folder go.
    stop();
    events_ = {};
    inbound_ = {};
    io_.restart();
    io_.poll();
    std::filesystem::remove_all(dir_);
  }

  WorkerRig(const WorkerRig&) = delete;
  WorkerRig& operator=(const WorkerRig&) = delete;

  static std::string inbox_topic() { return fmt::format("kesh/{}/{}/inbox", kTeam, kActor); }

  config::DaemonConfig config(const std::string& broker_url) const {
    config::DaemonConfig config;
    config.actor.id = std::string(kActor);
    config.actor.name = "worker test";
    config.active_team = std::string(kTeam);
    config.mqtt.broker_url = broker_url;
    return config;
  }

  // Both receivers are replaced, so events of an earlier worker that were not read are lost.
  // Generations count up from start_generation, so the first connection is generation 1. The
  // worker generation 7 is the number that mark_ready() and nudge() must send back.
  void start(const std::string& broker_url, TrackedSubscriptions tracked = {},
             std::shared_ptr<backend::Backend> backend = nullptr, std::string username = "user",
             std::string password = "secret") {
    auto [events_tx, events_rx] = core::sync::channel<WorkerEvent>(kWorkerEventCapacity);
    auto [inbound_tx, inbound_rx] = core::sync::channel<MqttInbound>(kInboundCapacity);
    events_ = std::move(events_rx);
    inbound_ = std::move(inbound_rx);
    WorkerStart start{
        .config = config(broker_url),
        .username = std::move(username),
        .password = std::move(password),
        .backend = std::move(backend),
        .start_generation = 0,
        .worker_generation = 7,
        .tracked = std::move(tracked),
        .events = std::move(events_tx),
        .inbound = std::move(inbound_tx),
        .connected = connected_,
        .heartbeat = std::make_shared<MqttHeartbeat>(MqttHeartbeat::now_ms()),
    };
    handle_.emplace(worker_spawner(environment_)(io_.get_executor(), std::move(start)));
  }

  // Stops the worker and waits for its task to end; its Exited event stays
  // in events().
  void stop() {
    // Without a handle there is nothing to do, so a test may call stop() itself and the destructor
    // can call it again.
    if (!handle_) return;
    handle_->stop.send(std::monostate{});
    // The join is waited for before the handle is reset, because the task being joined belongs to
    // the handle.
    auto joined = keshd::testing::spawn(io_, handle_->task.join());
    drive_until([&] { return joined->done(); });
    handle_.reset();
  }

  // Turns the io_context until `done` holds; false after 20 s.
  bool drive_until(const std::function<bool()>& done) { return keshd::testing::drive_until(io_, done); }

  // Turns the io_context for a while, for sockets to carry what was written.
  void turn_for(std::chrono::milliseconds span) {
    // An io_context that has run out of work stays stopped, and run_for() would return at once
    // without this.
    io_.restart();
    io_.run_for(span);
  }

  // Runs every handler that is ready until none is (at most 2 s), so that
  // what was sent to the worker has been taken.
  void settle() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    io_.restart();
    // poll() does not wait for timers or sockets; it returns how many handlers it ran, and a pass
    // that ran none ends the loop. The deadline is for handlers that keep making new ones ready.
    while (io_.poll() > 0 && std::chrono::steady_clock::now() < deadline) {
    }
  }

  // Gives the worker a turn: a readiness for a generation that never
  // exists, which it refuses.
  void nudge() {
    // The worker generation 7 is the right one, so it is the generation 999'999 that gets refused.
    // The answer is not looked at: that it came shows the worker has read its control channel.
    auto [reply_tx, reply_rx] = core::sync::oneshot<bool>();
    WorkerControl stale = worker_control::MarkReady{999'999, 7, std::move(reply_tx)};
    if (!handle_->control.try_send(std::move(stale))) throw std::runtime_error("control channel full");
    auto answered = keshd::testing::spawn(io_, reply_rx.receive());
    drive_until([&] { return answered->done(); });
    settle();
  }

  WorkerEvent next_event() {
    auto received = keshd::testing::spawn(io_, events_.receive());
    drive_until([&] { return received->done(); });
    // value() is read only after done() holds. A wait that ran out and a channel that closed are
    // told apart, because the second means that no event can follow.
    if (!received->done()) throw std::runtime_error("no worker event within 20 s");
    auto event = received->value();
    if (!event) throw std::runtime_error("worker event channel closed");
    return std::move(*event);
  }

  // Events of other kinds are dropped on the way, so a test must ask in the order the worker sends
  // them: asking for SubscriptionsRestored discards the TransportConnected before it.
  template <class E>
  E next_event_of() {
    for (;;) {
      WorkerEvent event = next_event();
      // The wanted kind is tested before Exited, so that E may be Exited itself. For any other E
      // an exit throws with its reason instead of letting the wait run its full 20 s.
      if (auto* wanted = std::get_if<E>(&event)) return std::move(*wanted);
      if (auto* exited = std::get_if<worker_event::Exited>(&event))
        throw std::runtime_error("worker exited: " + exited->reason);
    }
  }

  // Taking an item does not settle it: it stays in the durable inbox until verdict() is sent for
  // its id.
  MqttInbound next_inbound() {
    auto received = keshd::testing::spawn(io_, inbound_.receive());
    drive_until([&] { return received->done(); });
    if (!received->done()) throw std::runtime_error("no inbound item within 20 s");
    auto item = received->value();
    if (!item) throw std::runtime_error("inbound channel closed");
    return std::move(*item);
  }

  void mark_ready(std::uint64_t generation) {
    auto [reply_tx, reply_rx] = core::sync::oneshot<bool>();
    WorkerControl ready = worker_control::MarkReady{generation, 7, std::move(reply_tx)};
    if (!handle_->control.try_send(std::move(ready))) throw std::runtime_error("control channel full");
    auto answered = keshd::testing::spawn(io_, reply_rx.receive());
    drive_until([&] { return answered->done(); });
    // A reply that was dropped unanswered counts as a refusal, through value_or(false).
    if (!answered->done() || !answered->value().value_or(false))
      throw std::runtime_error("readiness refused");
    // Waits for the event as well as the answer, and so also discards any other events queued
    // before it.
    next_event_of<worker_event::GenerationReady>();
  }

  // `reply` must be the receiving end of the sender inside `made`; otherwise nothing would answer
  // and the wait would last its full 20 s.
  publisher::CommandResult command(publisher::MqttCommand made, publisher::ReplyReceiver reply) {
    if (!handle_->commands.try_send(std::move(made))) throw std::runtime_error("command channel full");
    auto answered = keshd::testing::spawn(io_, reply.receive());
    drive_until([&] { return answered->done(); });
    if (!answered->done()) return std::unexpected(publisher::PublisherError::unavailable("no reply"));
    auto result = answered->value();
    if (!result) return std::unexpected(publisher::PublisherError::unavailable("reply dropped"));
    return std::move(*result);
  }

  publisher::CommandResult publish(std::string topic, std::string payload, quorval::mqtt::QoS qos) {
    auto [reply_tx, reply_rx] = core::sync::oneshot<publisher::CommandResult>();
    publisher::Publish made{std::move(topic), std::move(payload), std::move(reply_tx), false, qos};
    return command(std::move(made), std::move(reply_rx));
  }

  publisher::CommandResult subscribe(std::string topic, bool optional) {
    auto [reply_tx, reply_rx] = core::sync::oneshot<publisher::CommandResult>();
    publisher::Subscribe made{std::move(topic), std::move(reply_tx), optional,
                              quorval::mqtt::QoS::AtLeastOnce};
    return command(std::move(made), std::move(reply_rx));
  }

  // This only queues the verdict. The worker applies it once the io_context turns, so follow it
  // with nudge() or another wait before checking the store.
  void verdict(std::uint64_t id, MqttInboundDisposition disposition) {
    if (!handle_->dispositions.try_send(InboundDisposition{id, std::move(disposition)}))
      throw std::runtime_error("disposition channel full");
  }

  // The store as it is on disk now (the worker keeps its own open).
  durable_queue::DurableMqttStore reopen_store() const {
    auto store = durable_queue::DurableMqttStore::open_at(dir_ / "mqtt");
    if (!store) throw std::runtime_error(store.error().message);
    return std::move(*store);
  }

  // At QoS 1 mosquitto_pub ends only after the broker's acknowledgement, so exit code 0 means the
  // broker has the message. The worker stands still during the call, as it shares this thread.
  static quorval::testing::RunResult mosquitto_pub(std::uint16_t port, const std::string& topic,
                                                   const std::string& message) {
    return quorval::testing::run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-q", "1",
                                  "-t", topic, "-m", message},
                                 {.timeout = std::chrono::seconds(20)});
  }

  const std::filesystem::path& dir() const { return dir_; }
  WorkerEnvironment& environment() { return environment_; }
  // Valid only between start() and stop() or forget_handle(); outside that the optional is empty.
  WorkerHandle& handle() { return *handle_; }
  core::sync::Receiver<MqttInbound>& inbound() { return inbound_; }
  core::sync::Receiver<WorkerEvent>& events() { return events_; }
  boost::asio::io_context& io() { return io_; }
  bool connected() const { return connected_->load(); }
  // Drops the handle without a stop or a join, after which stop() and the destructor skip both.
  void forget_handle() { handle_.reset(); }

 private:
  std::filesystem::path dir_;
  // Declared before the receivers and the handle, so it is destroyed after them.
  boost::asio::io_context io_;
  WorkerEnvironment environment_;
  core::sync::Receiver<WorkerEvent> events_;
  core::sync::Receiver<MqttInbound> inbound_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<WorkerHandle> handle_;
};

}  // namespace keshd::mqtt::supervisor::testing
