/*
 * Runs the loop that keeps one MQTT worker going. Each pass either hands queued commands and
 * verdicts to the running worker or, with none running, starts a replacement once its time has
 * come; the loop then waits for input, handles it and checks for a wake gap. Handlers do not start
 * workers themselves: they stop the old one and leave a reason and a restart time for a later
 * pass. Input is handled one item at a time on the task's strand, so the supervisor's own state
 * needs no lock. finish() ends the loop.
 */
#include "mqtt/supervisor/supervisor_task.hpp"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <limits>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/transport_credential.hpp"
#include "core/log.hpp"
#include "mqtt/supervisor/restart.hpp"
#include "quorval/async/race.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {
namespace {

namespace asio = boost::asio;
using publisher::MqttCommand;

constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";
// A rebuild or exit reason that begins with this text leads to fence() instead of a restart.
constexpr std::string_view kDurableStorePrefix = "durable_store:";

// Joins several lambdas into one visitor by inheriting their call operators, so std::visit picks
// the one that fits the alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Stays at the maximum instead of wrapping, since a wrap would hand out numbers that earlier
// workers already had, and their late events could then pass as current.
std::uint64_t saturating_increment(std::uint64_t value) {
  return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::string text(std::uint64_t value) {
  return std::to_string(value);
}

// A negative span gives 0; cast straight to unsigned, -1 ms would become the largest 64-bit
// number.
std::uint64_t elapsed_ms(Monotonic::time_point since, Monotonic::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The sources the supervisor waits on; each pass starts looking at a random
// one, so none can starve the others.
enum class Source : std::size_t { Shutdown, Commands, Dispositions, Control, Recovery, WorkerEvents, Sleep };
// Has to grow with the enum: wait() casts the numbers 0 to 6 back to Source, and ended_ has one
// slot for each.
constexpr std::size_t kSourceCount = 7;

namespace input {
struct Nothing {};  // an empty source, or a wait that lost the race
// The source's channel is gone. Read from a wait that lost the race, it may
// only mean that the wait was cancelled, so only the first result counts.
struct Ended {
  Source source;
};
struct Shutdown {};
struct Command {
  MqttCommand command;
};
struct Control {
  MqttControl message;
};
struct Recovery {
  MqttRecoveryRequest request;
};
struct SleepElapsed {};
}  // namespace input

using Input = std::variant<input::Nothing, input::Ended, input::Shutdown, input::Command, InboundDisposition,
                           input::Control, input::Recovery, WorkerEvent, input::SleepElapsed>;

// Answers the caller with an "unavailable" error instead of leaving it waiting. The generic lambda
// compiles only while each kind of command has a `reply` that takes this error.
void fail_command(MqttCommand command, const std::string& reason) {
  std::visit(
      [&](auto& request) {
        // A caller that stopped waiting is no concern of ours.
        request.reply.send(std::unexpected(publisher::PublisherError::unavailable(reason)));
      },
      command);
}

// Holds the whole state of the link. The snapshot, the connected flag, the heartbeat and the
// recovery guard are shared with code outside this class; the plain fields are touched only from
// the task's coroutines.
class Supervisor {
 public:
  explicit Supervisor(SupervisorTaskInputs in)
      : worker_executor_(std::move(in.worker_executor)),
        config_(std::move(in.config)),
        config_path_(std::move(in.config_path)),
        username_(std::move(in.username)),
        first_password_(std::move(in.password)),
        backend_(std::move(in.backend)),
        shutdown_(std::move(in.shutdown)),
        commands_(std::move(in.commands)),
        dispositions_(std::move(in.dispositions)),
        control_(std::move(in.control)),
        recovery_(std::move(in.recovery)),
        events_(std::move(in.events)),
        inbound_(std::move(in.inbound)),
        connected_(std::move(in.connected)),
        snapshot_(std::move(in.snapshot)),
        heartbeat_(std::move(in.heartbeat)),
        parts_(std::move(in.parts)),
        random_(std::random_device{}()) {
    // One event channel serves all workers in turn. Events of a stopped worker can therefore still
    // arrive after its replacement has started, and handlers tell them apart by worker generation.
    auto [sender, receiver] = core::sync::channel<WorkerEvent>(kWorkerEventCapacity);
    worker_event_sender_ = std::move(sender);
    worker_events_ = std::move(receiver);
  }

  asio::awaitable<void> run() {
    // The wait's group runs its branches here, on the strand the task was
    // spawned on, so the branch that wins cancels the others without meeting
    // one completing on another thread. (A second strand over it lost
    // wake-ups.)
    executor_ = co_await asio::this_coro::executor;
    // The first worker uses the credential it was given: no attempt and no
    // GenerationStarted precede it.
    worker_ = start_worker(std::move(first_password_), 0, 0);
    // A moved-from string has an unspecified value; clear() makes it empty for certain.
    first_password_.clear();
    restart_at_ = parts_.clock->monotonic_now();
    // Without this start value the first wake-gap check would measure from 0 and take the whole
    // wall-clock time for a gap, which would rebuild the first worker at once.
    last_loop_ms_ = parts_.clock->wall_ms();
    update(change::SupervisorStarted{});

    // The inputs of one wait are all passed to handle(), even when one of them ends the
    // supervisor, so that commands taken together with the shutdown still get an answer. The break
    // then skips the wake-gap check, which could otherwise publish a WakeGap on top of
    // SupervisorEnded.
    while (!stopping_) {
      co_await pass();
      std::vector<Input> inputs = co_await wait();
      for (Input& received : inputs)
        co_await handle(std::move(received));
      if (stopping_) break;
      co_await check_wake_gap();
    }
  }

 private:
  // ---- one pass ------------------------------------------------------------

  asio::awaitable<void> pass() {
    // Queued work goes out only while a worker exists; until then it stays in the queues for the
    // next one.
    if (worker_) {
      flush_commands();
      flush_dispositions();
      co_return;
    }
    // The restart time is looked at once a pass, so an idle loop may start the replacement up to a
    // second (kSupervisorSleep) after it fell due.
    if (!fenced_ && parts_.clock->monotonic_now() >= restart_at_) co_await start_replacement();
  }

  void flush_commands() {
    // Sends in order until the queue is empty or the channel takes no more. try_send is used so
    // that a busy worker cannot hold up the loop.
    while (!command_queue_.empty()) {
      auto sent = worker_->commands.try_send(std::move(command_queue_.front()));
      if (sent) {
        command_queue_.pop_front();
        continue;
      }
      // A refused command comes back inside the error and returns to the front, so the order holds
      // and nothing is lost. If the channel was full, the next pass tries again.
      command_queue_.front() = std::move(sent.error().value);
      // A closed channel only leaves a reason here. The worker handle stays in place until an exit
      // event, a rebuild or a recovery removes it.
      if (sent.error().reason == core::sync::TrySendError::Closed && !pending_reason_)
        pending_reason_ = "MQTT worker command channel closed";
      return;
    }
  }

  void flush_dispositions() {
    while (!disposition_queue_.empty()) {
      auto sent = worker_->dispositions.try_send(std::move(disposition_queue_.front()));
      if (sent) {
        disposition_queue_.pop_front();
        continue;
      }
      // As with commands, the refused verdict goes back to the front and waits for the next pass
      // or the next worker.
      disposition_queue_.front() = std::move(sent.error().value);
      if (sent.error().reason == core::sync::TrySendError::Closed && !pending_reason_)
        pending_reason_ = "MQTT worker disposition channel closed";
      return;
    }
  }

  // ---- replacement generations -------------------------------------------

  asio::awaitable<void> start_replacement() {
    // Takes the reason and leaves pending_reason_ empty, so the next rebuild request counts as the
    // first of a new series. The loop handles no input while this method waits, which is why both
    // the broker refresh and the credential fetch have a time limit.
    std::string reason =
        pending_reason_ ? std::exchange(pending_reason_, std::nullopt).value() : "MQTT worker exited";
    LinkClock& clock = *parts_.clock;

    if (bootstrap_refresh_due(restart_failures_, last_bootstrap_refresh_, clock.monotonic_now())) {
      // Noted before the refresh runs, so one that fails or times out counts as well and is not
      // repeated on the very next attempt unless the rule calls for it.
      last_bootstrap_refresh_ = clock.monotonic_now();
      co_await refresh_broker();
    }

    // Counts attempts, not workers: the worker generation rises only after a credential has
    // arrived. Two failed attempts and a good one after worker 0 give credential attempt 3 but
    // worker generation 1.
    credential_attempt_ = saturating_increment(credential_attempt_);
    const Monotonic::time_point attempt_started = clock.monotonic_now();
    log::info(kLogTarget, "starting MQTT credential attempt",
              {{"worker_generation", text(saturating_increment(worker_generation_))},
               {"credential_attempt", text(credential_attempt_)},
               {"reason", reason}});
    update(change::CredentialAttemptStarted{});

    // Index 0 is the credential result and index 1 the timer, so a 1 means that the time limit
    // came first.
    auto outcome = co_await quorval::async::race(fetch_credential(), clock.sleep_for(kCredentialTimeLimit));
    const std::string duration = text(elapsed_ms(attempt_started, clock.monotonic_now()));
    if (outcome.index() == 1) {
      log::warn(kLogTarget, "timed out obtaining MQTT credential while starting a new worker",
                {{"credential_attempt", text(credential_attempt_)}, {"duration_ms", duration}});
      // Comes before the update because the published change carries the failure count already
      // raised.
      schedule_restart(restart_at_, restart_failures_, clock.monotonic_now());
      update(change::CredentialAttemptTimedOut{restart_failures_});
      co_return;
    }
    auto& password = std::get<0>(outcome);
    if (!password) {
      log::warn(kLogTarget, "could not obtain MQTT credential while starting a new worker",
                {{"error", password.error().message()},
                 {"credential_attempt", text(credential_attempt_)},
                 {"duration_ms", duration}});
      schedule_restart(restart_at_, restart_failures_, clock.monotonic_now());
      update(change::CredentialAttemptFailed{restart_failures_});
      co_return;
    }
    log::info(kLogTarget, "MQTT credential attempt succeeded",
              {{"credential_attempt", text(credential_attempt_)}, {"duration_ms", duration}});
    // Cleared before the start because the worker is given the same flag; a later store could
    // overwrite what the new worker had already written.
    connected_->store(false);
    worker_generation_ = saturating_increment(worker_generation_);
    // Connection numbers continue across workers: if the last connection was generation 3, the new
    // worker is started with 3 and not with 0.
    worker_ = start_worker(std::move(*password), generation_, worker_generation_);
    update(change::ReplacementWorkerStarted{worker_generation_});
    emit(supervisor_event::GenerationStarted{generation_, worker_generation_, std::move(reason)});
  }

  asio::awaitable<std::expected<std::string, backend::BackendError>> fetch_credential() {
    // The lambda holds its own pointer to the clock, so it does not depend on this object.
    // Milliseconds are cut to whole seconds: 90,999 becomes 90.
    std::shared_ptr<LinkClock> clock = parts_.clock;
    auto now_secs = [clock] { return static_cast<std::int64_t>(clock->wall_ms() / 1000); };
    co_return co_await backend::transport_credential(backend_, now_secs);
  }

  asio::awaitable<void> refresh_broker() {
    if (!parts_.bootstrap_refresh) co_return;
    // The refresh writes into config_ in place and returns nothing, so comparing with this copy is
    // how a moved broker is noticed. The comparison also runs after a timeout.
    const std::string previous = config_.mqtt.broker_url;
    auto refreshed = co_await quorval::async::race(parts_.bootstrap_refresh(backend_, config_, config_path_),
                                                   parts_.clock->sleep_for(kBootstrapTimeLimit));
    if (refreshed.index() == 1)
      log::warn(kLogTarget,
                "timed out re-fetching the MQTT broker from bootstrap; keeping the current broker");
    if (config_.mqtt.broker_url != previous) {
      log::info(kLogTarget, "MQTT broker moved; the next worker connects to the new address",
                {{"previous_broker", previous},
                 {"broker", config_.mqtt.broker_url},
                 {"restart_failures", std::to_string(restart_failures_)}});
    }
  }

  // Used for the first worker and for replacements. tracked_ tells the new worker which
  // subscriptions are wanted, since the commands that made them went to earlier workers.
  WorkerHandle start_worker(std::string password, std::uint64_t start_generation,
                            std::uint64_t worker_generation) {
    WorkerStart start{
        .config = config_,
        .username = username_,
        .password = std::move(password),
        .backend = backend_,
        .start_generation = start_generation,
        .worker_generation = worker_generation,
        .tracked = tracked_,
        .events = worker_event_sender_,
        .inbound = inbound_,
        .connected = connected_,
        .heartbeat = heartbeat_,
    };
    return parts_.spawn_worker(worker_executor_, std::move(start));
  }

  // Stops the current worker, if any: a stop signal, then up to the grace
  // period for it to end, then an abort.
  asio::awaitable<void> stop_worker() {
    heartbeat_->poll_pending_since_ms.store(0);
    if (!worker_) co_return;
    // Moved out before the first wait, so worker_ is already empty when the caller goes on. An
    // exit event of this same worker that arrives later finds no worker and does not step the
    // back-off a second time.
    WorkerHandle worker = std::move(*worker_);
    worker_.reset();
    worker.stop.send(std::monostate{});
    co_await quorval::async::race(worker.task.join(), parts_.clock->sleep_for(kWorkerStopGrace));
    // Asks the task itself and not the race, since the worker may finish just as the grace period
    // runs out.
    if (!worker.task.finished()) {
      log::warn(kLogTarget, "MQTT worker did not stop within the grace period; aborting its task");
      worker.task.abort();
      // Waits for the aborted task as well, so that two workers are not running at the same time
      // once a replacement starts.
      co_await worker.task.join();
    }
    // The worker's channel ends go with `worker`.
  }

  // Stops automatic rebuilds after a durable-store failure.
  asio::awaitable<void> fence(const std::string& reason, std::string_view message) {
    // From here pass() starts no worker, whatever restart_at_ says, until on_recovery() accepts a
    // user request. The connected flag is cleared before the stop because others read it, and the
    // stop can take the whole grace period.
    fenced_ = true;
    pending_reason_.reset();
    recovery_in_progress_ = false;
    release_recovery_guard();
    transport_generation_.reset();
    connected_->store(false);
    ready_generation_.reset();
    co_await stop_worker();
    update(change::DurableStoreFenced{});
    log::error(kLogTarget, message, {{"reason", reason}});
  }

  // Clears the flag that came with the accepted recovery request and lets go of it, so a second
  // call does nothing.
  void release_recovery_guard() {
    if (!recovery_guard_) return;
    recovery_guard_->store(false);
    recovery_guard_.reset();
  }

  // ---- the wait ------------------------------------------------------------

  asio::awaitable<std::vector<Input>> wait() {
    // With a start of 5 the order is 5, 6, 0, 1, 2, 3, 4. The first source with something to
    // report ends the search, so this path returns a single input and the queues are flushed again
    // before the next one.
    const std::size_t start = random_() % kSourceCount;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      const auto source = static_cast<Source>((start + i) % kSourceCount);
      // The sleep can only be waited for, not polled. A source marked as ended is left out because
      // its closed channel would report its end on every pass and keep the loop spinning.
      if (source == Source::Sleep || ended_[static_cast<std::size_t>(source)]) continue;
      Input ready = try_source(source);
      if (std::holds_alternative<input::Nothing>(ready)) continue;
      std::vector<Input> one;
      one.push_back(std::move(ready));
      co_return one;
    }

    // Nothing is ready: wait for the first source. Every value a wait took
    // is handled, including those of waits that lost the race.
    const Monotonic::time_point sleep_deadline = parts_.clock->monotonic_now() + kSupervisorSleep;
    using Operation =
        decltype(asio::co_spawn(executor_, wait_source(Source::Sleep, sleep_deadline), asio::deferred));
    // Deferred operations do nothing until the group starts them. The sleep is not marked as ended
    // anywhere, so there is at least one branch, and an idle wait ends after about a second.
    std::vector<Operation> operations;
    for (std::size_t i = 0; i < kSourceCount; ++i) {
      if (ended_[i]) continue;
      operations.push_back(
          asio::co_spawn(executor_, wait_source(static_cast<Source>(i), sleep_deadline), asio::deferred));
    }
    // wait_for_one cancels the other branches after the first completion, but the group returns
    // only when all have completed. No branch is therefore still using the receivers when the next
    // pass begins.
    auto [order, failures, results] =
        co_await asio::experimental::make_parallel_group(std::move(operations))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    std::vector<Input> woken;
    bool first = true;
    for (std::size_t index : order) {
      // The index counts operations, not sources: with Dispositions left out, index 2 belongs to
      // Control. That is why Ended carries its own source.
      Input& result = results[index];
      // Only the branch that completed first cannot have been cancelled by the group, so only its
      // Ended is believed. The flag is used up even if that branch failed.
      const bool trusted = first;
      first = false;
      if (failures[index]) continue;
      if (std::holds_alternative<input::Nothing>(result)) continue;
      if (std::holds_alternative<input::Ended>(result) && !trusted) continue;
      // More than one input can get here, such as a command and a worker event that completed
      // together. Both have already left their channels, so dropping one would lose it.
      woken.push_back(std::move(result));
    }
    co_return woken;
  }

  // Looks at one source without waiting. An empty channel gives Nothing and a closed one gives
  // Ended, except for the two cases noted below.
  Input try_source(Source source) {
    using core::sync::TryReceiveError;
    switch (source) {
      case Source::Shutdown: {
        auto received = shutdown_.try_receive();
        // Nothing can be cancelled here, so a closed channel is certain and counts as the stop
        // signal itself.
        if (received || received.error() == TryReceiveError::Closed) return input::Shutdown{};
        return input::Nothing{};
      }
      case Source::Commands: {
        auto received = commands_.try_receive();
        if (received) return input::Command{std::move(*received)};
        if (received.error() == TryReceiveError::Closed) return input::Ended{source};
        return input::Nothing{};
      }
      case Source::Dispositions: {
        auto received = dispositions_.try_receive();
        if (received) return std::move(*received);
        if (received.error() == TryReceiveError::Closed) return input::Ended{source};
        return input::Nothing{};
      }
      case Source::Control: {
        auto received = control_.try_receive();
        if (received) return input::Control{std::move(*received)};
        if (received.error() == TryReceiveError::Closed) return input::Ended{source};
        return input::Nothing{};
      }
      case Source::Recovery: {
        auto received = recovery_.try_receive();
        if (received) return input::Recovery{std::move(*received)};
        if (received.error() == RecoveryReceiveError::Closed) return input::Ended{source};
        return input::Nothing{};
      }
      case Source::WorkerEvents: {
        // The supervisor holds a sender itself: this channel never ends.
        auto received = worker_events_.try_receive();
        if (received) return std::move(*received);
        return input::Nothing{};
      }
      case Source::Sleep:
        break;
    }
    return input::Nothing{};
  }

  // The waiting counterpart of try_source(); a new source needs a case in both.
  asio::awaitable<Input> wait_source(Source source, Monotonic::time_point sleep_deadline) {
    switch (source) {
      case Source::Shutdown: {
        auto received = co_await shutdown_.receive();
        if (received) co_return input::Shutdown{};
        // Here a cancelled wait looks like a closed channel, so this reports Ended and leaves it
        // to wait() to decide whether to believe it.
        co_return input::Ended{source};
      }
      case Source::Commands: {
        auto received = co_await commands_.receive();
        if (received) co_return input::Command{std::move(*received)};
        co_return input::Ended{source};
      }
      case Source::Dispositions: {
        auto received = co_await dispositions_.receive();
        if (received) co_return std::move(*received);
        co_return input::Ended{source};
      }
      case Source::Control: {
        auto received = co_await control_.receive();
        if (received) co_return input::Control{std::move(*received)};
        co_return input::Ended{source};
      }
      case Source::Recovery: {
        auto received = co_await recovery_.receive();
        if (received) co_return input::Recovery{std::move(*received)};
        co_return input::Ended{source};
      }
      case Source::WorkerEvents: {
        auto received = co_await worker_events_.receive();
        if (received) co_return std::move(*received);
        // As the channel cannot end while the supervisor holds a sender, an empty result says
        // nothing about the workers.
        co_return input::Nothing{};
      }
      case Source::Sleep: {
        const bool elapsed = co_await parts_.clock->sleep_until(sleep_deadline);
        if (elapsed) co_return input::SleepElapsed{};
        co_return input::Nothing{};
      }
    }
    co_return input::Nothing{};
  }

  // ---- handling one input --------------------------------------------------

  asio::awaitable<void> handle(Input received) {
    // After finish() the command queue is no longer emptied, so a late command has to be answered
    // here; other inputs are dropped.
    if (stopping_) {
      // Taken in the same wait as the end: answered like the queued ones.
      if (auto* command = std::get_if<input::Command>(&received))
        fail_command(std::move(command->command), "MQTT supervisor is shutting down");
      co_return;
    }
    if (auto* ended = std::get_if<input::Ended>(&received)) {
      // Losing the verdict channel is not fatal: the link can go on without it, and marking it as
      // ended keeps it out of later waits.
      if (ended->source == Source::Dispositions) {
        ended_[static_cast<std::size_t>(Source::Dispositions)] = true;
        co_return;
      }
      if (ended->source == Source::WorkerEvents || ended->source == Source::Sleep) co_return;
      // Reached when the shutdown, command, control or recovery channel has closed, each of which
      // ends the supervisor.
      co_await finish();
      co_return;
    }
    if (std::holds_alternative<input::Shutdown>(received)) {
      co_await finish();
      co_return;
    }
    if (auto* command = std::get_if<input::Command>(&received)) {
      on_command(std::move(command->command));
      co_return;
    }
    if (auto* disposition = std::get_if<InboundDisposition>(&received)) {
      on_disposition(std::move(*disposition));
      co_return;
    }
    if (auto* control = std::get_if<input::Control>(&received)) {
      co_await on_control(std::move(control->message));
      co_return;
    }
    if (auto* recovery = std::get_if<input::Recovery>(&received)) {
      co_await on_recovery(std::move(recovery->request));
      co_return;
    }
    if (auto* event = std::get_if<WorkerEvent>(&received)) {
      co_await on_worker_event(std::move(*event));
      co_return;
    }
    // The one-second sleep only lets the next pass run.
  }

  void on_command(MqttCommand command) {
    // Checked before tracked_ is touched, so a refused subscribe or unsubscribe leaves the wanted
    // subscriptions as they were.
    if (command_queue_.size() >= kQueuedCommandLimit) {
      fail_command(std::move(command), "MQTT worker command queue is full");
      return;
    }
    std::visit(Overload{
                   [&](const publisher::Subscribe& subscribe) {
                     // Recorded when the command is accepted, without waiting for the broker. A
                     // second subscribe to the same topic replaces the earlier settings.
                     tracked_[subscribe.topic] = TrackedSubscription{subscribe.optional, subscribe.qos};
                   },
                   [&](const publisher::Unsubscribe& unsubscribe) { tracked_.erase(unsubscribe.topic); },
                   [](const publisher::Publish&) {},
               },
               command);
    // Commands pass through the queue even while a worker is running, so a new one cannot overtake
    // those still waiting.
    command_queue_.push_back(std::move(command));
  }

  void on_disposition(InboundDisposition disposition) {
    // With 2048 verdicts waiting, the next one is dropped. Unlike a command it has no reply to
    // fail, so the log entry is the only trace.
    if (disposition_queue_.size() >= kQueuedDispositionLimit) {
      log::warn(kLogTarget, "MQTT inbound disposition queue is full; durable item will replay after restart");
      return;
    }
    disposition_queue_.push_back(std::move(disposition));
  }

  asio::awaitable<void> on_control(MqttControl message) {
    // Names no generation and so applies to whatever is live at the moment.
    if (auto* rebuild = std::get_if<control::Rebuild>(&message)) {
      co_await on_rebuild(std::move(rebuild->reason));
      co_return;
    }
    if (auto* rebuild = std::get_if<control::RebuildGeneration>(&message)) {
      // Both numbers must match and a worker must be running. A request about worker 2 that
      // arrives when worker 3 is live would otherwise tear down a healthy link.
      const bool current =
          worker_ && rebuild->generation == generation_ && rebuild->worker_generation == worker_generation_;
      if (!current) {
        log::warn(kLogTarget, "ignoring stale fenced MQTT rebuild request",
                  {{"generation", text(generation_)},
                   {"worker_generation", text(worker_generation_)},
                   {"expected_generation", text(rebuild->generation)},
                   {"expected_worker_generation", text(rebuild->worker_generation)},
                   {"reason", rebuild->reason}});
        co_return;
      }
      co_await on_rebuild(std::move(rebuild->reason));
      co_return;
    }
    // Whatever is left is taken to be MarkReady; std::get would throw for a further kind of
    // message, so a new one needs its own branch above.
    on_mark_ready(std::get<control::MarkReady>(std::move(message)));
  }

  asio::awaitable<void> on_rebuild(std::string reason) {
    if (reason.starts_with(kDurableStorePrefix)) {
      co_await fence(
          reason, "MQTT durable store failure fenced the active generation; automatic rebuilds are paused");
      co_return;
    }
    // Only the first request of a series sets the reason and steps the
    // back-off.
    const bool first = !pending_reason_;
    if (first) pending_reason_ = std::move(reason);
    if (worker_) {
      co_await stop_worker();
      transport_generation_.reset();
      connected_->store(false);
      ready_generation_.reset();
      // Scheduled after the stop, so the delay counts from the moment the old worker was gone.
      // Three requests in a row still cost one step of back-off.
      if (first) schedule_restart(restart_at_, restart_failures_, parts_.clock->monotonic_now());
    } else if (first) {
      // No worker and no reason noted: the start falls due at once. If a reason is already
      // waiting, its restart time stays, so repeated requests cannot shorten the delay.
      restart_at_ = parts_.clock->monotonic_now();
    }
  }

  void on_mark_ready(control::MarkReady request) {
    // The transport must be up for exactly this generation. After a loss transport_generation_ is
    // empty, so readiness for the lost connection is refused even though generation_ still has its
    // number.
    const bool accepted = worker_ && request.worker_generation == worker_generation_ &&
                          transport_generation_ == request.generation && request.generation == generation_;
    if (!accepted) {
      log::warn(kLogTarget, "ignored stale MQTT generation readiness",
                {{"generation", text(request.generation)}, {"active_generation", text(generation_)}});
      request.reply.send(false);
      return;
    }
    const std::uint64_t generation = request.generation;
    // The reply travels with the message, so the worker gives the final answer. Nothing is marked
    // ready here; that happens when the worker reports GenerationReady.
    WorkerControl forwarded = worker_control::MarkReady{
        .generation = request.generation,
        .worker_generation = request.worker_generation,
        .reply = std::move(request.reply),
    };
    auto sent = worker_->control.try_send(std::move(forwarded));
    if (sent) return;
    log::warn(kLogTarget, "failed to forward MQTT generation readiness", {{"generation", text(generation)}});
    // The refused message comes back in the error with the reply still inside, so the caller gets
    // false instead of waiting on.
    std::get<worker_control::MarkReady>(sent.error().value).reply.send(false);
  }

  asio::awaitable<void> on_recovery(MqttRecoveryRequest request) {
    recovery_signal_count_ = saturating_increment(recovery_signal_count_);
    // Read before anything is stopped, so the answer names the worker that was running when the
    // signal came, or none.
    const std::optional<std::uint64_t> answered_generation =
        worker_ ? std::optional<std::uint64_t>(worker_generation_) : std::nullopt;
    const std::string reason(reason_name(request.reason));

    // Healthy means a live worker, readiness for the latest connection and a set connected flag. A
    // connection that is up but not yet ready does not count, so a signal can still restart it.
    if (worker_ && ready_generation_ == generation_ && connected_->load()) {
      log::info(kLogTarget, "ignored MQTT recovery signal because generation is healthy",
                {{"recovery_signal_count", text(recovery_signal_count_)},
                 {"worker_generation", text(worker_generation_)},
                 {"reason", reason}});
      request.reply.send(MqttRecoveryAccepted{answered_generation, request.request_id, true,
                                              MqttRecoveryOutcome::already_healthy});
      co_return;
    }
    // While fenced, a signal from any other cause is turned down and leaves the state as it is.
    if (fenced_ && request.reason != MqttRecoveryReason::user_requested) {
      request.reply.send(MqttRecoveryAccepted{answered_generation, request.request_id, false,
                                              MqttRecoveryOutcome::recovering});
      co_return;
    }

    // True while an earlier recovery has not yet led to a ready generation. Such a signal neither
    // stops the worker, which may be the replacement already asked for, nor moves the restart
    // time.
    const bool coalesced = recovery_in_progress_;
    log::info(kLogTarget, "accepted MQTT recovery signal",
              {{"recovery_signal_count", text(recovery_signal_count_)},
               {"worker_generation", text(worker_generation_)},
               {"reason", reason},
               {"coalesced", coalesced ? "true" : "false"}});
    update(change::RecoveryAccepted{reason, coalesced});
    recovery_in_progress_ = true;
    if (request.reason == MqttRecoveryReason::user_requested) fenced_ = false;
    recovery_guard_ = request.in_flight;
    ready_generation_.reset();
    // Answered before the stop, so the caller does not sit through the grace period.
    request.reply.send(
        MqttRecoveryAccepted{answered_generation, request.request_id, true, MqttRecoveryOutcome::recovering});
    if (!coalesced && worker_) {
      co_await stop_worker();
      transport_generation_.reset();
      connected_->store(false);
    }
    if (!pending_reason_) pending_reason_ = reason + " recovery";
    // Drops what is left of the back-off but keeps the failure count, so if the attempt fails, the
    // delays go on from where they were.
    if (!coalesced) restart_at_ = parts_.clock->monotonic_now();
  }

  asio::awaitable<void> on_worker_event(WorkerEvent event) {
    // Exits are taken out first: they have their own stale check and are not forwarded to the
    // daemon server.
    if (auto* exited = std::get_if<worker_event::Exited>(&event)) {
      co_await on_worker_exit(std::move(*exited));
      co_return;
    }
    const std::uint64_t from =
        std::visit(Overload{
                       [](const worker_event::Exited& e) { return e.worker_generation; },
                       [](const auto& e) { return e.worker_generation; },
                   },
                   event);
    // Without this check a late TransportLost from a replaced worker would clear the state of the
    // live one.
    if (from != worker_generation_) {
      log::warn(kLogTarget, "discarding stale MQTT worker event",
                {{"active_worker_generation", text(worker_generation_)}});
      co_return;
    }
    std::visit(
        Overload{
            [&](const worker_event::TransportConnected& e) {
              // The two differ after a loss: transport_generation_ is emptied, while generation_
              // keeps the last number to seed the next worker.
              generation_ = e.generation;
              transport_generation_ = e.generation;
              update(change::TransportConnected{worker_generation_});
            },
            [&](const worker_event::SubscriptionsRestored&) { update(change::SubscriptionsRestored{}); },
            [&](const worker_event::GenerationReady& e) { on_generation_ready(e.generation); },
            [&](const worker_event::TransportLost& e) {
              // Only the state is cleared. The worker keeps running and no restart is scheduled.
              transport_generation_.reset();
              connected_->store(false);
              ready_generation_.reset();
              update(change::TransportLost{e.reason});
            },
            [](const worker_event::Exited&) {},
        },
        event);
    // Sent after the snapshot has changed, so a server that reacts with is_generation_current()
    // already sees the new state.
    forward(std::move(event));
  }

  void on_generation_ready(std::uint64_t generation) {
    const bool accepted = worker_ && transport_generation_ == generation && generation == generation_;
    if (!accepted) {
      log::debug(kLogTarget, "ignored stale MQTT generation readiness for restart backoff",
                 {{"generation", text(generation)}, {"active_generation", text(generation_)}});
      return;
    }
    // Reset on readiness and not on connection. A worker that connects but ends before it is ready
    // keeps stepping the delay towards 30 seconds; after a ready one it starts at 5 again.
    restart_failures_ = 0;
    recovery_in_progress_ = false;
    release_recovery_guard();
    ready_generation_ = generation;
    update(change::GenerationReady{generation});
  }

  asio::awaitable<void> on_worker_exit(worker_event::Exited exited) {
    if (exited.worker_generation != worker_generation_) {
      log::warn(kLogTarget, "discarding stale MQTT worker exit event",
                {{"active_worker_generation", text(worker_generation_)},
                 {"exited_worker_generation", text(exited.worker_generation)}});
      co_return;
    }
    if (exited.reason.starts_with(kDurableStorePrefix)) {
      co_await fence(exited.reason, "MQTT durable store is unavailable; automatic rebuilds are paused");
      co_return;
    }
    // The worker that fence() stopped may still report its exit, and noting its reason would undo
    // the clearing done there.
    if (fenced_) {
      log::debug(kLogTarget, "ignoring MQTT worker exit while durable store recovery is blocked",
                 {{"reason", exited.reason}});
      co_return;
    }
    log::warn(kLogTarget, "MQTT worker exited; supervisor will create a new generation",
              {{"reason", exited.reason}});
    // Replaces an earlier reason, unlike the other paths, because the worker's own account says
    // more than, for instance, a closed command channel.
    pending_reason_ = exited.reason;
    transport_generation_.reset();
    connected_->store(false);
    ready_generation_.reset();
    // If a rebuild or recovery has already removed the worker, the restart time is set and must
    // not be pushed back by its exit.
    if (worker_) {
      co_await stop_worker();
      schedule_restart(restart_at_, restart_failures_, parts_.clock->monotonic_now());
    }
    update(change::WorkerExited{exited.reason, restart_failures_});
  }

  void forward(WorkerEvent event) {
    // The plain lambda for Exited wins over the generic one, which turns the remaining kinds into
    // supervisor events.
    std::visit(Overload{
                   [&](worker_event::Exited&) {},
                   [&](auto& e) { emit(MqttSupervisorEvent(std::move(e))); },
               },
               event);
  }

  void emit(MqttSupervisorEvent event) {
    // Does not wait. A failed send is only logged, so a reader that has gone cannot stop the link.
    if (!events_.try_send(std::move(event)))
      log::debug(kLogTarget, "MQTT supervisor event receiver is closed");
  }

  // ---- wake gap and the end ----------------------------------------------

  // A long gap between two passes means the daemon was suspended (the
  // machine slept): the connection is rebuilt at once.
  asio::awaitable<void> check_wake_gap() {
    // Uses the wall clock because it moves on while the machine sleeps, which the monotonic clock
    // on Linux does not.
    const std::uint64_t now_ms = parts_.clock->wall_ms();
    // A wall clock set back gives a gap of 0 instead of a huge unsigned number.
    const std::uint64_t gap = now_ms > last_loop_ms_ ? now_ms - last_loop_ms_ : 0;
    last_loop_ms_ = now_ms;
    // A gap of 119,999 ms passes; 120,000 ms starts a rebuild. The last time is already stored, so
    // one gap counts once, even when a running recovery makes this return early.
    if (gap < kWakeGapMs || recovery_in_progress_) co_return;
    recovery_in_progress_ = true;
    update(change::WakeGap{});
    ready_generation_.reset();
    if (!pending_reason_) pending_reason_ = "daemon wake gap recovery";
    if (worker_) {
      co_await stop_worker();
      transport_generation_.reset();
      connected_->store(false);
    }
    // Due at once and without raising the failure count, since a sleeping machine is not a failed
    // worker.
    restart_at_ = parts_.clock->monotonic_now();
  }

  asio::awaitable<void> finish() {
    // Set first, so that inputs handled after this one are turned away by handle().
    stopping_ = true;
    connected_->store(false);
    update(change::SupervisorEnded{});
    co_await stop_worker();
    // Commands that no worker took are failed one by one, so that their callers are not left
    // waiting.
    while (!command_queue_.empty()) {
      fail_command(std::move(command_queue_.front()), "MQTT supervisor is shutting down");
      command_queue_.pop_front();
    }
    // Comes after the worker has ended, and the loop emits no further event after it.
    emit(supervisor_event::Stopped{});
    // Queued verdicts go: their items stay in the durable inbox. The recovery
    // guard goes without being cleared.
    disposition_queue_.clear();
    recovery_guard_.reset();
  }

  void update(const SnapshotChange& change) { snapshot_update(*snapshot_, change, parts_.clock->utc_now()); }

  // Inputs, outputs and collaborators.
  asio::any_io_executor worker_executor_;
  config::DaemonConfig config_;
  std::filesystem::path config_path_;
  std::string username_;
  std::string first_password_;
  std::shared_ptr<backend::Backend> backend_;
  core::sync::Receiver<std::monostate> shutdown_;
  core::sync::Receiver<MqttCommand> commands_;
  core::sync::Receiver<InboundDisposition> dispositions_;
  core::sync::Receiver<MqttControl> control_;
  MqttRecoveryReceiver recovery_;
  core::sync::Sender<MqttSupervisorEvent> events_;
  core::sync::Sender<MqttInbound> inbound_;
  std::shared_ptr<std::atomic<bool>> connected_;
  std::shared_ptr<SharedSnapshot> snapshot_;
  std::shared_ptr<MqttHeartbeat> heartbeat_;
  SupervisorParts parts_;
  core::sync::Sender<WorkerEvent> worker_event_sender_;
  core::sync::Receiver<WorkerEvent> worker_events_;
  // Set at the start of run(); the branches of a wait run on it, while workers get
  // worker_executor_.
  asio::any_io_executor executor_;
  std::minstd_rand random_;
  std::array<bool, kSourceCount> ended_{};
  bool stopping_ = false;

  // Supervisor state.
  std::optional<WorkerHandle> worker_;
  std::uint64_t generation_ = 0;
  std::uint64_t worker_generation_ = 0;
  // Has a value only while the current worker's transport is up.
  std::optional<std::uint64_t> transport_generation_;
  std::optional<std::uint64_t> ready_generation_;
  // Why the next worker is needed. Its presence also marks a rebuild as already asked for, so the
  // first reason of a series is kept.
  std::optional<std::string> pending_reason_;
  Monotonic::time_point restart_at_{};
  std::uint32_t restart_failures_ = 0;
  std::uint64_t credential_attempt_ = 0;
  std::optional<Monotonic::time_point> last_bootstrap_refresh_;
  std::uint64_t recovery_signal_count_ = 0;
  // Set by an accepted recovery or a wake gap, and cleared by a ready generation or a fence.
  bool recovery_in_progress_ = false;
  std::shared_ptr<std::atomic<bool>> recovery_guard_;
  bool fenced_ = false;
  std::uint64_t last_loop_ms_ = 0;
  std::deque<MqttCommand> command_queue_;
  std::deque<InboundDisposition> disposition_queue_;
  TrackedSubscriptions tracked_;
};

}  // namespace

// The supervisor lives in this coroutine's frame, so the coroutines of run() may refer to it until
// the loop has ended.
asio::awaitable<void> run_supervisor(SupervisorTaskInputs inputs) {
  Supervisor supervisor(std::move(inputs));
  co_await supervisor.run();
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
