/*
 * Builds the plumbing between the supervisor and a worker: the channel ends, the heartbeat's clock
 * and the handle of a spawned task. A task and its handle share one State, which the completion
 * handler marks finished under a mutex; finished and join read it under the same mutex. Aborting
 * does not end the task directly: it posts a cancellation to the task's strand, and the end is
 * reported through the same completion handler as a normal return.
 */
#include "mqtt/supervisor/worker_types.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <mutex>

#include "core/log.hpp"
#include "core/sync/wakeup.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogTarget = "keshd::mqtt::supervisor";
}  // namespace

std::uint64_t MqttHeartbeat::now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count; cast unclamped, -1 would become
  // 18446744073709551615 and look like a beat far in the future.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

WorkerChannels make_worker_channels() {
  auto [stop_sender, stop_receiver] = core::sync::oneshot<std::monostate>();
  auto [command_sender, command_receiver] =
      core::sync::channel<publisher::MqttCommand>(kWorkerCommandCapacity);
  auto [disposition_sender, disposition_receiver] =
      core::sync::channel<InboundDisposition>(kWorkerDispositionCapacity);
  auto [control_sender, control_receiver] = core::sync::channel<WorkerControl>(kWorkerControlCapacity);
  // The empty JoinHandle reports finished until the caller replaces it with a spawned task.
  return WorkerChannels{
      .handle = WorkerHandle{.stop = std::move(stop_sender),
                             .commands = std::move(command_sender),
                             .dispositions = std::move(disposition_sender),
                             .control = std::move(control_sender),
                             .task = JoinHandle{}},
      .inputs = WorkerInputs{.stop = std::move(stop_receiver),
                             .commands = std::move(command_receiver),
                             .dispositions = std::move(disposition_receiver),
                             .control = std::move(control_receiver)},
  };
}

struct JoinHandle::State {
  explicit State(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}

  // The task runs on this strand; the abort signal is emitted on it too, as
  // a cancellation slot is not safe to reach from another thread.
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal abort_signal;

  std::mutex mutex;
  bool finished = false;
  // Set by join under the mutex and only while finished is false, so either mark_finished finds it
  // and rings, or join sees the flag and does not wait.
  std::shared_ptr<core::sync::Wakeup> waiter;

  void mark_finished() {
    const std::lock_guard lock(mutex);
    finished = true;
    if (waiter) waiter->ring();
  }
};

JoinHandle JoinHandle::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  JoinHandle task;
  task.state_ = std::make_shared<State>(asio::make_strand(executor));
  // The handler's copy of the state keeps the strand and the signal alive until the task ends,
  // even if every handle is dropped before.
  auto on_end = [state = task.state_](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        // An aborted task ends this way; nothing else should.
        log::debug(kLogTarget, "MQTT link task ended abnormally", {{"e", e.what()}});
      } catch (...) {
        log::debug(kLogTarget, "MQTT link task ended abnormally");
      }
    }
    state->mark_finished();
  };
  // The slot is bound to the completion handler because co_spawn takes the coroutine's
  // cancellation slot from there; without it an abort would reach nothing.
  asio::co_spawn(task.state_->strand, std::move(body),
                 asio::bind_cancellation_slot(task.state_->abort_signal.slot(), std::move(on_end)));
  return task;
}

bool JoinHandle::finished() const {
  if (!state_) return true;
  const std::lock_guard lock(state_->mutex);
  return state_->finished;
}

asio::awaitable<void> JoinHandle::join() const {
  std::shared_ptr<State> state = state_;
  if (!state) co_return;
  // Created before the lock is taken, so that the coroutine never suspends while it holds the
  // mutex.
  std::shared_ptr<core::sync::Wakeup> wakeup = co_await core::sync::Wakeup::create();
  {
    const std::lock_guard lock(state->mutex);
    if (state->finished) co_return;
    state->waiter = wakeup;
  }
  co_await wakeup->wait();
  const std::lock_guard lock(state->mutex);
  state->waiter.reset();
}

void JoinHandle::abort() const {
  if (!state_) return;
  // The lambda owns the state, as the handle may be gone when the strand runs it. Terminal is the
  // cancellation type a spawned coroutine reacts to by default.
  asio::post(state_->strand,
             [state = state_] { state->abort_signal.emit(asio::cancellation_type::terminal); });
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
