/*
 * Drives an MqttSupervisor on a hand-polled io_context and a fake clock, and checks what it does
 * to its workers, its events, the shared snapshot and the connected flag. A test calls start(),
 * lets the fake worker report something or end, runs the pending handlers with settle() and moves
 * time with advance(). It then reads the outcome from workers_, snapshot(), events() and the
 * captured log. Nothing runs between those calls, so a check made right after a stimulus, without
 * a settle(), still sees the old state. The tests cover replacement with back-off, credential and
 * storage failures, queue bounds, stale generations, recovery, wake gaps and shutdown.
 */
#include "mqtt/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "fake_link_clock.hpp"
#include "fake_workers.hpp"
#include "fakes/fake_backend.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/spawned.hpp"
#include "mqtt/supervisor/error_code.hpp"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using keshd::testing::FakeBackend;
using keshd::testing::LogCapture;
using keshd::testing::spawn;
using publisher::CommandResult;
using publisher::MqttCommand;
using testing::FakeLinkClock;
using testing::FakeWorker;
using testing::FakeWorkers;

// Differs from the "first-password" given in start(), so a test can tell a worker started with a
// fetched credential from one started with the initial one.
constexpr std::string_view kFreshToken = "fresh-token";

// A supervisor on a test-driven io_context and clock, with fake workers and
// a fake cloud. Time moves only through advance().
class Supervisor : public ::testing::Test {
 protected:
  Supervisor() { backend_->answer<std::string>("auth_token", std::string(kFreshToken)); }

  // Shuts down a supervisor the test left running. Tests that shut down themselves reset
  // supervisor_, which skips this branch. The last settle() runs leftover handlers while the
  // members they use still exist.
  ~Supervisor() override {
    if (supervisor_) {
      auto stopped = spawn(io_, MqttSupervisor::shutdown(std::move(*supervisor_)));
      supervisor_.reset();
      // A worker that ignores its stop is aborted only after five seconds, so shutdown may need
      // time to pass. Ten one-second steps outlast that, and the bound keeps a stuck shutdown from
      // hanging the test run.
      for (int i = 0; i < 10 && !stopped->done(); ++i)
        advance(1s);
    }
    settle();
  }

  // Builds the channels and hands everything to the supervisor. A test that replaces backend_,
  // sets bootstrap_ or changes how the first worker behaves must do so before this call, because
  // the closing settle() already starts that worker.
  void start() {
    // Room for 2048 commands between two settle() calls; a test that sends more has to settle in
    // between, or try_send() fails.
    auto [publisher, commands] = core::sync::channel<MqttCommand>(2048);
    auto [recovery, recovery_receiver] = MqttRecoveryHandle::channel();
    publisher_ = std::move(publisher);
    recovery_.emplace(std::move(recovery));
    config::DaemonConfig config;
    config.mqtt.broker_url = "mqtts://broker.example:8883";
    SupervisorHandles handles{
        .commands = std::move(commands),
        .recovery = std::move(recovery_receiver),
        .connected = connected_,
        .snapshot = snapshot_,
        .config_path = "/nonexistent/daemon.toml",
    };
    SupervisorParts parts{
        .spawn_worker = workers_.spawner(), .bootstrap_refresh = bootstrap_, .clock = clock_};
    supervisor_.emplace(MqttSupervisor::spawn(io_.get_executor(), std::move(config), "actor-1",
                                              "first-password", backend_, std::move(handles),
                                              std::move(parts)));
    events_ = supervisor_->take_events();
    settle();
  }

  void settle() {
    // poll() leaves the io_context stopped once it runs out of work, and a stopped context runs
    // nothing. Without restart() the next poll() would return at once.
    io_.restart();
    // Runs whatever is ready, including handlers queued by other handlers, and returns without
    // waiting for real time.
    io_.poll();
  }
  // In steps of at most one second, as the supervisor's sleep comes.
  void advance(Monotonic::duration total) {
    // For example, 2500 ms becomes steps of 1 s, 1 s and 500 ms, each followed by a settle(). A
    // zero total does nothing, not even a settle().
    while (total > Monotonic::duration::zero()) {
      const Monotonic::duration step = std::min<Monotonic::duration>(total, 1s);
      clock_->advance(step);
      // A running worker beats every second and at its start, as a real one
      // does, so the watchdog stays quiet.
      beat();
      settle();
      // The settle() above may have started a new worker, and the earlier beat went to its
      // predecessor.
      beat();
      total -= step;
    }
  }

  void beat() {
    // Only the newest worker gets a beat, and none once it has ended. The time is wall time, so a
    // beat after jump_wall() is stamped with the jumped clock.
    if (!workers_.started.empty() && !workers_.last().ended)
      workers_.last().start.heartbeat->last_beat_ms = clock_->wall_ms();
  }

  MqttSnapshot snapshot() const { return snapshot_->read(); }

  std::vector<MqttSupervisorEvent> events() {
    // Drains the channel, so each call returns what arrived since the previous one. Tests call it
    // and ignore the result to drop earlier events before a check.
    std::vector<MqttSupervisorEvent> out;
    while (auto event = events_.try_receive())
      out.push_back(std::move(*event));
    return out;
  }

  // Sends a publish through the publisher's channel; its answer lands in the
  // returned receiver.
  publisher::ReplyReceiver publish(std::string topic) {
    auto [reply, answer] = core::sync::oneshot<CommandResult>();
    MqttCommand command =
        publisher::Publish{.topic = std::move(topic), .payload = "p", .reply = std::move(reply)};
    // Success here means that the channel took the command. The supervisor sees it at the next
    // settle().
    EXPECT_TRUE(publisher_.try_send(std::move(command)).has_value());
    return std::move(answer);
  }
  publisher::ReplyReceiver subscribe(std::string topic, bool optional, quorval::mqtt::QoS qos) {
    auto [reply, answer] = core::sync::oneshot<CommandResult>();
    MqttCommand command = publisher::Subscribe{
        .topic = std::move(topic), .reply = std::move(reply), .optional = optional, .qos = qos};
    EXPECT_TRUE(publisher_.try_send(std::move(command)).has_value());
    return std::move(answer);
  }

  // The answer already given to a command, or none while it has none.
  std::optional<CommandResult> answer_of(publisher::ReplyReceiver& answer) {
    // A zero wait only looks whether an answer is there. The two layers of the result differ:
    // nullopt means not answered yet, while a value that holds an error means the command was
    // refused.
    auto received = spawn(io_, answer.receive_for(0s));
    settle();
    if (!received->done() || !received->value()) return std::nullopt;
    return *received->value();
  }

  std::expected<MqttRecoveryAccepted, MqttRecoveryError> recover(MqttRecoveryReason reason) {
    auto asked = spawn(io_, recovery_->request(reason));
    // One settle() has to be enough: a recovery request is answered at once, before the
    // replacement worker is ready, and the check below fails if it is not.
    settle();
    EXPECT_TRUE(asked->done());
    return asked->value();
  }

  // The worker's connection reaches the ready stage as the daemon server
  // and the worker would bring it there.
  void make_ready(FakeWorker& worker, std::uint64_t generation) {
    // The order matters: the supervisor must know this connection generation before it is asked to
    // mark it ready, otherwise the request is dropped as stale. A failed ASSERT in this helper
    // leaves the helper only, and the calling test runs on.
    worker.report(worker_event::TransportConnected{generation, worker.number()});
    worker.report(worker_event::SubscriptionsRestored{generation, worker.number()});
    settle();
    auto marked = spawn(io_, supervisor_->mark_generation_ready(generation, worker.number()));
    settle();
    // The test plays the worker from here on: it takes the MarkReady request from the control
    // channel and answers it by hand.
    auto message = worker.control.try_receive();
    ASSERT_TRUE(message.has_value());
    auto& ready = std::get<worker_control::MarkReady>(*message);
    EXPECT_EQ(ready.generation, generation);
    // The flag goes up before the reply, so whoever waits for the reply already finds the link
    // marked as connected.
    connected_->store(true);
    ready.reply.send(true);
    worker.report(worker_event::GenerationReady{generation, worker.number()});
    settle();
    // The caller's request completes only after the worker's reply, and with the value the worker
    // sent.
    ASSERT_TRUE(marked->done());
    EXPECT_TRUE(marked->value());
  }

  // Declared first and so destroyed last: the members below have tasks and channels that run on
  // its executor.
  asio::io_context io_;
  std::shared_ptr<FakeLinkClock> clock_ = std::make_shared<FakeLinkClock>();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  // One flag shared by the test, the supervisor and the workers. make_ready() raises it in the
  // worker's place, and the supervisor clears it on loss, rebuild and shutdown.
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SharedSnapshot> snapshot_ = std::make_shared<SharedSnapshot>();
  // Left empty except in the broker test. Replacement works without it, even after repeated
  // failures.
  BootstrapRefresh bootstrap_;
  FakeWorkers workers_;
  core::sync::Sender<MqttCommand> publisher_;
  std::optional<MqttRecoveryHandle> recovery_;
  std::optional<MqttSupervisor> supervisor_;
  core::sync::Receiver<MqttSupervisorEvent> events_;
};

TEST_F(Supervisor, FirstWorkerStartsWithTheGivenCredential) {
  start();
  ASSERT_EQ(workers_.started.size(), 1u);
  const WorkerStart& first = workers_.last().start;
  EXPECT_EQ(first.username, "actor-1");
  EXPECT_EQ(first.password, "first-password");
  EXPECT_EQ(first.start_generation, 0u);
  EXPECT_EQ(first.worker_generation, 0u);
  EXPECT_TRUE(first.tracked.empty());
  EXPECT_EQ(first.config.mqtt.broker_url, "mqtts://broker.example:8883");
  // Compares the pointers: the worker has to share the supervisor's flag, not hold one of its own.
  EXPECT_EQ(first.connected, connected_);
  // No credential attempt and no GenerationStarted before the first worker.
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_TRUE(events().empty());
  const MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "Connecting");
  EXPECT_EQ(now.worker_generation, 0u);
  EXPECT_EQ(now.snapshot_version, 1u);
}

// Ends five workers in a row without any of them connecting, so the worker generation counts up
// while the connection generation stays 0.
TEST_F(Supervisor, ExitedWorkersAreReplacedAfterAGrowingBackOff) {
  LogCapture logs;
  start();
  // The delay doubles from 5 s, and the fourth step, which would be 40 s, is held at 30 s. The
  // second 30 s shows that it stays there.
  const std::chrono::seconds delays[] = {5s, 10s, 20s, 30s, 30s};
  for (std::size_t i = 0; i < std::size(delays); ++i) {
    const std::string reason = "connection closed by peer " + std::to_string(i);
    workers_.last().end(reason);
    settle();
    MqttSnapshot now = snapshot();
    EXPECT_EQ(now.phase, "Backoff");
    EXPECT_EQ(now.last_error_code, "connection_closed");
    EXPECT_EQ(now.next_retry_at, clock_->utc_now() + delays[i]);
    // Drops the events of the exit, so that the check after the restart finds GenerationStarted
    // alone.
    events();

    // Stops one second short of the delay to catch an early start. For the first failure that is 4
    // s with still one worker, then one more second and two.
    advance(delays[i] - 1s);
    EXPECT_EQ(workers_.started.size(), i + 1) << "replaced early after failure " << i + 1;
    advance(1s);
    ASSERT_EQ(workers_.started.size(), i + 2) << "not replaced after failure " << i + 1;
    const WorkerStart& next = workers_.last().start;
    EXPECT_EQ(next.worker_generation, i + 1);
    EXPECT_EQ(next.password, kFreshToken);
    const std::vector<MqttSupervisorEvent> started = events();
    ASSERT_EQ(started.size(), 1u);
    // The event carries the reason the previous worker ended with, which is why each round uses
    // its own text.
    EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(started[0]),
              (supervisor_event::GenerationStarted{0, i + 1, reason}));
    now = snapshot();
    EXPECT_EQ(now.phase, "Connecting");
    EXPECT_EQ(now.worker_generation, i + 1);
    EXPECT_FALSE(now.next_retry_at.has_value());
  }
  EXPECT_EQ(logs.count("MQTT worker exited; supervisor will create a new generation"), 5);
  EXPECT_EQ(logs.count("MQTT credential attempt succeeded credential_attempt=5"), 1);

  // A generation that becomes ready resets the back-off.
  make_ready(workers_.last(), 1);
  EXPECT_EQ(snapshot().phase, "Ready");
  workers_.last().end("closed");
  settle();
  advance(5s);
  // Seven is the first worker, five replacements and this one. Without the reset the delay would
  // still be 30 s, and 5 s would leave the count at six.
  EXPECT_EQ(workers_.started.size(), 7u);
  // The new worker continues from the last connection generation.
  EXPECT_EQ(workers_.last().start.start_generation, 1u);
}

// A failed credential attempt counts as a further failure: the exit gives a 5 s delay, the refused
// token then 10 s. No worker starts without a token.
TEST_F(Supervisor, AFailedOrLateCredentialDelaysTheReplacement) {
  class HangingBackend : public FakeBackend {
   public:
    backend::Pending<std::string> auth_token() override {
      if (!hang) co_return std::unexpected(BackendError::auth("token refused"));
      // Waits until the attempt's time limit cancels it.
      auto [keep, never] = core::sync::oneshot<int>();
      // Nothing is ever sent through keep, so the wait can end only from outside. Naming it holds
      // the sender for as long as this coroutine is suspended.
      co_await never.receive();
      co_return std::unexpected(BackendError::auth("cancelled"));
    }
    bool hang = false;
  };
  // The typed pointer is kept because hang is not reachable through backend_. The swap comes
  // before start(), which hands the backend over.
  auto backend = std::make_shared<HangingBackend>();
  backend_ = backend;
  LogCapture logs;
  start();
  workers_.last().end("closed");
  settle();
  advance(5s);
  EXPECT_EQ(workers_.started.size(), 1u);
  MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "Backoff");
  EXPECT_EQ(now.last_error_code, "cloud_auth_failure");
  EXPECT_EQ(now.next_retry_at, clock_->utc_now() + 10s);
  EXPECT_EQ(logs.count("could not obtain MQTT credential while starting a new worker"), 1);

  // Switches from refusing to hanging before the second attempt, which falls due 10 s later.
  backend->hang = true;
  advance(10s);
  EXPECT_EQ(snapshot().phase, "AuthRecovering");
  // The attempt began at the end of the previous step. Nine seconds are within its limit, and the
  // tenth ends it, which matches duration_ms=10000 in the log.
  advance(9s);
  EXPECT_EQ(snapshot().phase, "AuthRecovering");
  advance(1s);
  now = snapshot();
  EXPECT_EQ(now.phase, "Backoff");
  EXPECT_EQ(now.last_error_code, "cloud_auth_timeout");
  EXPECT_EQ(logs.count("timed out obtaining MQTT credential while starting a new worker credential_attempt=2 "
                       "duration_ms=10000"),
            1);
  EXPECT_EQ(workers_.started.size(), 1u);
}

TEST_F(Supervisor, TheBrokerIsFetchedAgainFromTheSecondFailureOn) {
  int refreshes = 0;
  // Receives the config by reference, so the address written here is the one the next worker
  // starts with.
  bootstrap_ = [&refreshes](std::shared_ptr<backend::Backend>, config::DaemonConfig& config,
                            std::filesystem::path) -> asio::awaitable<void> {
    ++refreshes;
    config.mqtt.broker_url = "mqtts://moved.example:8883";
    co_return;
  };
  LogCapture logs;
  start();
  workers_.last().end("closed");
  settle();
  advance(5s);  // first failure: no refresh
  EXPECT_EQ(refreshes, 0);
  workers_.last().end("closed");
  settle();
  advance(10s);  // second failure: refresh
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(workers_.last().start.config.mqtt.broker_url, "mqtts://moved.example:8883");
  EXPECT_EQ(logs.count("MQTT broker moved; the next worker connects to the new address "
                       "previous_broker=mqtts://broker.example:8883 broker=mqtts://moved.example:8883 "
                       "restart_failures=2"),
            1);
  workers_.last().end("closed");
  settle();
  advance(20s);  // within 300 seconds of the last refresh
  EXPECT_EQ(refreshes, 1);
}

TEST_F(Supervisor, ADurableStoreFailureFencesUntilTheUserAsksForRecovery) {
  LogCapture logs;
  start();
  workers_.last().end("durable_store:open_failed");
  settle();
  MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "StorageError");
  EXPECT_EQ(now.last_error_code, "durable_store_corrupt");
  EXPECT_EQ(logs.count("error MQTT durable store is unavailable; automatic rebuilds are paused "
                       "reason=durable_store:open_failed"),
            1);
  // Twice the longest back-off, so a timer that was still running would have started a worker by
  // now.
  advance(60s);
  EXPECT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(snapshot().phase, "StorageError");

  // The request itself succeeds and the refusal is in the accepted field, so the error side of the
  // result stays unused here.
  auto refused = recover(MqttRecoveryReason::network_online);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->accepted);
  EXPECT_EQ(refused->outcome, MqttRecoveryOutcome::recovering);
  EXPECT_EQ(workers_.started.size(), 1u);

  auto accepted = recover(MqttRecoveryReason::user_requested);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_TRUE(accepted->accepted);
  EXPECT_EQ(accepted->outcome, MqttRecoveryOutcome::recovering);
  settle();
  ASSERT_EQ(workers_.started.size(), 2u);  // at once, no back-off
  const std::vector<MqttSupervisorEvent> started = events();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(started.back()).reason, "user_requested recovery");

  // A rebuild request naming a durable-store failure fences again.
  auto rebuilt =
      spawn(io_, supervisor_->request_rebuild_for_generation(0, 1, "durable_store:inbox_ack_failed"));
  settle();
  // The request named connection generation 0, as no transport came up, and worker generation 1,
  // the replacement. Both match the current state, so it is not dropped as stale.
  EXPECT_TRUE(workers_.last().stop_received);
  EXPECT_EQ(snapshot().phase, "StorageError");
  EXPECT_EQ(
      logs.count("MQTT durable store failure fenced the active generation; automatic rebuilds are paused"),
      1);
}

TEST_F(Supervisor, CommandsAndVerdictsWaitForTheNextWorker) {
  start();
  workers_.last().end("closed");
  settle();
  auto published = publish("kesh/t/a/notify");
  auto subscribed = subscribe("kesh/t/+/state", true, quorval::mqtt::QoS::AtLeastOnce);
  auto disposed = spawn(io_, supervisor_->dispose_inbound(7, disposition::Ack{}));
  settle();
  // Completion means that the verdict was queued. No worker runs yet to receive it.
  EXPECT_TRUE(disposed->done());
  EXPECT_EQ(answer_of(published), std::nullopt);

  advance(5s);
  ASSERT_EQ(workers_.started.size(), 2u);
  // Handed over on the next pass.
  advance(1s);
  FakeWorker& next = workers_.last();
  // The queued subscription shows up twice: in the new worker's starting set, and below as a
  // command that still needs its answer.
  EXPECT_EQ(next.start.tracked,
            (TrackedSubscriptions{{"kesh/t/+/state", {true, quorval::mqtt::QoS::AtLeastOnce}}}));
  // Commands come out in the order they were sent, the publish before the subscribe.
  auto first = next.commands.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<publisher::Publish>(*first).topic, "kesh/t/a/notify");
  auto second = next.commands.try_receive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<publisher::Subscribe>(*second).topic, "kesh/t/+/state");
  auto verdict = next.dispositions.try_receive();
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, (InboundDisposition{7, disposition::Ack{}}));
}

TEST_F(Supervisor, TheCommandQueueRefusesBeyondItsBound) {
  start();
  workers_.last().end("closed");
  settle();
  std::vector<publisher::ReplyReceiver> answers;
  for (std::size_t i = 0; i < kQueuedCommandLimit; ++i) {
    answers.push_back(publish("t/" + std::to_string(i)));
    // Moves the commands from the 2048-slot channel into the supervisor's own queue, so that the
    // queue's limit is what gets tested and not the channel's.
    if (i % 512 == 511) settle();
  }
  settle();
  // One command beyond the limit. A subscribe is used so that the end of the test can check that a
  // refusal leaves no tracked entry.
  auto refused = subscribe("t/late", false, quorval::mqtt::QoS::AtMostOnce);
  settle();
  auto answer = answer_of(refused);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "transport unavailable: MQTT worker command queue is full");
  // The last command within the limit is still waiting, so the bound is exact and a refusal does
  // not push out older entries.
  EXPECT_EQ(answer_of(answers.back()), std::nullopt);

  advance(5s);
  // The refused subscription is not tracked.
  EXPECT_TRUE(workers_.last().start.tracked.empty());
}

TEST_F(Supervisor, StaleMessagesAreDropped) {
  LogCapture logs;
  start();
  FakeWorker& worker = workers_.last();
  // The pairs are connection generation, then worker generation. Worker 0 is active, so {1, 0} is
  // taken and {4, 9} is not.
  worker.report(worker_event::TransportConnected{1, 0});
  worker.report(worker_event::TransportConnected{4, 9});  // another worker generation
  settle();
  const std::vector<MqttSupervisorEvent> forwarded = events();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(std::get<supervisor_event::TransportConnected>(forwarded[0]),
            (supervisor_event::TransportConnected{1, 0}));
  EXPECT_EQ(snapshot().connection_attempt, 1u);
  EXPECT_EQ(logs.count("discarding stale MQTT worker event active_worker_generation=0"), 1);

  // Readiness and a rebuild for an older connection generation.
  auto marked = spawn(io_, supervisor_->mark_generation_ready(0, 0));
  auto rebuilt = spawn(io_, supervisor_->request_rebuild_for_generation(0, 0, "restore failed"));
  settle();
  ASSERT_TRUE(marked->done());
  EXPECT_FALSE(marked->value());
  // The stale request was answered by the supervisor alone and never reached the worker.
  EXPECT_FALSE(worker.control.try_receive().has_value());
  EXPECT_EQ(logs.count("ignored stale MQTT generation readiness generation=0 active_generation=1"), 1);
  EXPECT_EQ(logs.count("ignoring stale fenced MQTT rebuild request generation=1 worker_generation=0 "
                       "expected_generation=0 expected_worker_generation=0 reason=\"restore failed\""),
            1);
  EXPECT_FALSE(worker.stop_received);

  // An exit of another worker generation changes nothing.
  worker.report(worker_event::Exited{5, "closed"});
  settle();
  EXPECT_EQ(logs.count("discarding stale MQTT worker exit event active_worker_generation=0 "
                       "exited_worker_generation=5"),
            1);
  EXPECT_EQ(snapshot().phase, "TransportConnected");
}

TEST_F(Supervisor, ReadinessTravelsToTheWorkerAndBack) {
  start();
  FakeWorker& worker = workers_.last();
  worker.report(worker_event::TransportConnected{1, 0});
  settle();
  // True needs the active connection and the active worker, and a connection still on its way to
  // ready. The two calls below each get one number wrong.
  EXPECT_TRUE(supervisor_->is_generation_current(1, 0));
  EXPECT_FALSE(supervisor_->is_generation_current(1, 1));
  EXPECT_FALSE(supervisor_->is_generation_current(0, 0));
  worker.report(worker_event::SubscriptionsRestored{1, 0});
  settle();
  EXPECT_EQ(snapshot().phase, "Restoring");
  EXPECT_TRUE(supervisor_->is_generation_current(1, 0));
  events();

  make_ready(worker, 1);
  const MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "Ready");
  EXPECT_TRUE(now.connected);
  EXPECT_EQ(now.ready_generation, 1u);
  // Ready is not "being restored".
  EXPECT_FALSE(supervisor_->is_generation_current(1, 0));
  const std::vector<MqttSupervisorEvent> forwarded = events();
  ASSERT_EQ(forwarded.size(), 3u);
  // index() is the position within the event variant, so these checks depend on the order in which
  // its alternatives are declared.
  EXPECT_EQ(forwarded[0].index(), 0u);
  EXPECT_EQ(forwarded[1].index(), 1u);
  EXPECT_EQ(forwarded[2].index(), 2u);

  // A refusal by the worker reaches the caller.
  worker.report(worker_event::TransportConnected{2, 0});
  settle();
  auto marked = spawn(io_, supervisor_->mark_generation_ready(2, 0));
  settle();
  auto message = worker.control.try_receive();
  ASSERT_TRUE(message.has_value());
  std::get<worker_control::MarkReady>(*message).reply.send(false);
  settle();
  ASSERT_TRUE(marked->done());
  EXPECT_FALSE(marked->value());
}

TEST_F(Supervisor, ReadinessThatCannotReachTheWorkerIsRefused) {
  LogCapture logs;
  start();
  FakeWorker& worker = workers_.last();
  worker.report(worker_event::TransportConnected{1, 0});
  settle();
  // The worker does not read its control channel: 32 messages fill it.
  std::vector<std::shared_ptr<keshd::testing::Spawned<bool>>> asked;
  // The <= sends one request more than the channel holds: with 32 slots, the 33rd finds it full
  // and is refused at once.
  for (std::size_t i = 0; i <= kWorkerControlCapacity; ++i)
    asked.push_back(spawn(io_, supervisor_->mark_generation_ready(1, 0)));
  settle();
  ASSERT_TRUE(asked.back()->done());
  EXPECT_FALSE(asked.back()->value());
  EXPECT_FALSE(asked.front()->done());  // waits for the worker's answer
  EXPECT_EQ(logs.count("failed to forward MQTT generation readiness generation=1"), 1);
}

TEST_F(Supervisor, VerdictsBeyondTheQueueBoundAreDropped) {
  LogCapture logs;
  start();
  workers_.last().end("closed");
  settle();
  std::vector<std::shared_ptr<keshd::testing::Spawned<void>>> sent;
  // Ids start at 1 and run one past the limit, so below the running count must equal each id, and
  // the one missing at the end is the last sent.
  for (std::uint64_t id = 1; id <= kQueuedDispositionLimit + 1; ++id)
    sent.push_back(spawn(io_, supervisor_->dispose_inbound(id, disposition::Ack{})));
  settle();
  EXPECT_TRUE(sent.back()->done());
  EXPECT_EQ(logs.count("MQTT inbound disposition queue is full; durable item will replay after restart"), 1);
  // Five seconds of back-off, then one more pass in which the queue is handed to the new worker.
  advance(6s);
  ASSERT_EQ(workers_.started.size(), 2u);
  std::uint64_t received = 0;
  while (auto verdict = workers_.last().dispositions.try_receive()) {
    ++received;
    EXPECT_EQ(verdict->id, received);
  }
  EXPECT_EQ(received, kQueuedDispositionLimit);
}

TEST_F(Supervisor, EventsWithoutAReaderAreDroppedAndTheLinkGoesOn) {
  LogCapture logs;
  start();
  // Assigning an empty receiver destroys the old one, which closes the event channel from the
  // reading side.
  events_ = core::sync::Receiver<MqttSupervisorEvent>{};
  workers_.last().report(worker_event::TransportConnected{1, 0});
  settle();
  EXPECT_EQ(logs.count("debug MQTT supervisor event receiver is closed"), 1);
  EXPECT_EQ(snapshot().phase, "TransportConnected");
  EXPECT_TRUE(supervisor_->is_generation_current(1, 0));
}

TEST_F(Supervisor, TransportLossClearsTheReadyState) {
  start();
  make_ready(workers_.last(), 1);
  workers_.last().report(worker_event::TransportLost{1, 0, "connection timed out"});
  settle();
  const MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "Recovering");
  EXPECT_FALSE(now.connected);
  EXPECT_EQ(now.last_error_code, "network_timeout");
  EXPECT_FALSE(now.ready_generation.has_value());
  // make_ready() raised this flag, so finding it down shows that the supervisor cleared it.
  EXPECT_FALSE(connected_->load());
  EXPECT_EQ(events().back(),
            MqttSupervisorEvent(supervisor_event::TransportLost{1, 0, "connection timed out"}));
}

TEST_F(Supervisor, RecoveryRequests) {
  LogCapture logs;
  start();
  make_ready(workers_.last(), 1);

  auto healthy = recover(MqttRecoveryReason::visibility_resume);
  ASSERT_TRUE(healthy.has_value());
  EXPECT_EQ(*healthy,
            (MqttRecoveryAccepted{0, "mqtt-recovery-1", true, MqttRecoveryOutcome::already_healthy}));
  EXPECT_EQ(workers_.started.size(), 1u);

  // The transport is lost but the worker goes on, so the request below has a live worker to stop
  // and replace.
  workers_.last().report(worker_event::TransportLost{1, 0, "eof"});
  settle();
  auto accepted = recover(MqttRecoveryReason::network_online);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, (MqttRecoveryAccepted{0, "mqtt-recovery-2", true, MqttRecoveryOutcome::recovering}));
  settle();
  EXPECT_TRUE(workers_.started.front()->stop_received);
  ASSERT_EQ(workers_.started.size(), 2u);  // at once
  EXPECT_EQ(snapshot().last_recovery_reason, "network_online");
  // The count is 2 because the request answered with already_healthy was counted too, just as it
  // used up the id mqtt-recovery-1.
  EXPECT_EQ(logs.count("accepted MQTT recovery signal recovery_signal_count=2 worker_generation=0 "
                       "reason=network_online coalesced=false"),
            1);
  // The old worker's exit arrives after the replacement: stale.
  EXPECT_EQ(logs.count("discarding stale MQTT worker exit event"), 1);

  // The accepted recovery stays in flight until a generation is ready.
  auto busy = recover(MqttRecoveryReason::user_requested);
  EXPECT_EQ(busy, std::unexpected(MqttRecoveryError::Busy));
  // Generation 1 was used by the first worker's connection, so the replacement's first one is 2.
  make_ready(workers_.last(), 2);
  auto again = recover(MqttRecoveryReason::user_requested);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->outcome, MqttRecoveryOutcome::already_healthy);
}

TEST_F(Supervisor, AWakeGapRebuildsAtOnceAndCoalescesARecovery) {
  LogCapture logs;
  start();
  make_ready(workers_.last(), 1);
  // 119 999 ms between two passes is no gap (the pass comes with the
  // supervisor's one-second sleep).
  clock_->jump_wall(118'999ms);
  advance(1s);
  EXPECT_EQ(workers_.started.size(), 1u);
  EXPECT_EQ(snapshot().phase, "Ready");

  // With the one-second step this makes 120 000 ms between two passes, the smallest gap that
  // triggers a rebuild.
  clock_->jump_wall(119'000ms);
  // advance() beats before it settles, so the old worker's heartbeat already carries the jumped
  // time and does not look overdue.
  advance(1s);
  EXPECT_TRUE(workers_.started.front()->stop_received);
  // The replacement came within the same step, without the 5 s back-off an exit would bring.
  ASSERT_EQ(workers_.started.size(), 2u);
  EXPECT_EQ(snapshot().last_recovery_reason, "daemon_wake_gap");
  EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(events().back()).reason,
            "daemon wake gap recovery");

  // A recovery during the wake-gap recovery is coalesced: the phase stays,
  // the worker is not stopped again.
  const std::string phase = snapshot().phase;
  auto coalesced = recover(MqttRecoveryReason::network_online);
  ASSERT_TRUE(coalesced.has_value());
  EXPECT_TRUE(coalesced->accepted);
  EXPECT_EQ(snapshot().phase, phase);
  EXPECT_EQ(snapshot().last_recovery_reason, "network_online");
  EXPECT_FALSE(workers_.last().stop_received);
  EXPECT_EQ(logs.count("coalesced=true"), 1);
  // A second gap during the same recovery does nothing.
  clock_->jump_wall(200'000ms);
  advance(1s);
  EXPECT_EQ(workers_.started.size(), 2u);
}

TEST_F(Supervisor, RebuildRequestsStopTheWorkerAndStepTheBackOffOnce) {
  start();
  workers_.last().report(worker_event::TransportConnected{1, 0});
  settle();
  auto first = spawn(io_, supervisor_->request_rebuild_for_generation(1, 0, "restore failed"));
  settle();
  EXPECT_TRUE(workers_.last().stop_received);
  EXPECT_FALSE(connected_->load());
  // The stopped worker's own exit then replaces the reason, without a
  // further back-off step.
  MqttSnapshot now = snapshot();
  EXPECT_EQ(now.phase, "Backoff");
  // Still the first step. Had the stopped worker's exit counted as a second failure, this would be
  // 10 s.
  EXPECT_EQ(now.next_retry_at, clock_->utc_now() + 5s);
  advance(4s);
  EXPECT_EQ(workers_.started.size(), 1u);
  advance(1s);
  ASSERT_EQ(workers_.started.size(), 2u);
  EXPECT_EQ(std::get<supervisor_event::GenerationStarted>(events().back()).reason,
            "MQTT worker stop requested");
}

TEST_F(Supervisor, AWorkerThatIgnoresItsStopIsAbortedAfterTheGracePeriod) {
  LogCapture logs;
  // Must be set before start(), which spawns the worker it applies to.
  workers_.ignore_stop_of_next = true;
  start();
  auto rebuilt = spawn(io_, supervisor_->request_rebuild_for_generation(0, 0, "restore failed"));
  settle();
  EXPECT_TRUE(workers_.last().stop_received);
  // The grace period is five seconds: nothing is logged after four, and the abort comes with the
  // fifth.
  advance(4s);
  EXPECT_EQ(logs.count("MQTT worker did not stop within the grace period; aborting its task"), 0);
  advance(1s);
  EXPECT_EQ(logs.count("MQTT worker did not stop within the grace period; aborting its task"), 1);
  EXPECT_FALSE(workers_.last().ended);  // aborted: no Exited
  // The supervisor goes on: the replacement comes after the back-off.
  advance(5s);
  EXPECT_EQ(workers_.started.size(), 2u);
}

TEST_F(Supervisor, ShutdownStopsTheWorkerAnswersQueuedCommandsAndEndsWithStopped) {
  LogCapture logs;
  start();
  // A command queued while no worker runs.
  workers_.last().end("closed");
  settle();
  auto queued = publish("t/queued");
  settle();
  events();

  // shutdown() takes the supervisor by value, so what stays in supervisor_ is moved-from. The
  // reset() below keeps the fixture's destructor from shutting it down again.
  auto stopped = spawn(io_, MqttSupervisor::shutdown(std::move(*supervisor_)));
  supervisor_.reset();
  // No time has to pass, since there is no running worker to wait for.
  settle();
  ASSERT_TRUE(stopped->done());
  auto answer = answer_of(queued);
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().message(), "transport unavailable: MQTT supervisor is shutting down");
  const std::vector<MqttSupervisorEvent> last = events();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<supervisor_event::Stopped>(last[0]));
  EXPECT_EQ(snapshot().phase, "Stopped");
  EXPECT_FALSE(connected_->load());
}

TEST_F(Supervisor, ShutdownStopsTheRunningWorkerBeforeStopped) {
  start();
  make_ready(workers_.last(), 1);
  events();
  auto stopped = spawn(io_, MqttSupervisor::shutdown(std::move(*supervisor_)));
  supervisor_.reset();
  settle();
  ASSERT_TRUE(stopped->done());
  EXPECT_TRUE(workers_.last().stop_received);
  // The fake worker obeys its stop at once, so its end and the shutdown both fit into one
  // settle().
  EXPECT_TRUE(workers_.last().ended);
  EXPECT_FALSE(connected_->load());
  const std::vector<MqttSupervisorEvent> last = events();
  ASSERT_FALSE(last.empty());
  // Other events may come before it, but Stopped has to be the last one.
  EXPECT_TRUE(std::holds_alternative<supervisor_event::Stopped>(last.back()));
}

TEST_F(Supervisor, EndsWhenThePublisherIsGoneAndThenRefusesQuietly) {
  LogCapture logs;
  start();
  // Drops the only sender, which closes the command channel; the supervisor takes that as its
  // signal to end.
  publisher_ = core::sync::Sender<MqttCommand>{};
  settle();
  EXPECT_TRUE(workers_.last().ended);
  EXPECT_EQ(snapshot().phase, "Stopped");
  ASSERT_FALSE(events().empty());

  auto marked = spawn(io_, supervisor_->mark_generation_ready(1, 0));
  auto rebuilt = spawn(io_, supervisor_->request_rebuild_for_generation(1, 0, "late"));
  auto disposed = spawn(io_, supervisor_->dispose_inbound(3, disposition::RetryLater{}));
  settle();
  ASSERT_TRUE(marked->done());
  EXPECT_FALSE(marked->value());
  // Calls on an ended supervisor complete instead of waiting for a loop that no longer runs.
  // supervisor_ is still set, so the fixture's destructor also shuts down a supervisor that has
  // already ended.
  EXPECT_TRUE(rebuilt->done());
  EXPECT_TRUE(disposed->done());
  EXPECT_EQ(logs.count("MQTT supervisor closed before rebuild request could be delivered"), 1);
  EXPECT_EQ(logs.count("MQTT supervisor closed before durable inbound disposition id=3"), 1);
}

}  // namespace
}  // namespace keshd::mqtt::supervisor
