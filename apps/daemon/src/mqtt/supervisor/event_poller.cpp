#include "mqtt/supervisor/event_poller.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::mqtt::supervisor {

namespace asio = boost::asio;
using core::sync::channel;
using core::sync::oneshot;

struct EventPoller::State {
  core::sync::Sender<bool> go;
  core::sync::Receiver<Result> results;
  std::optional<core::sync::OneshotReceiver<bool>> finished;
  asio::cancellation_signal cancel;
};

namespace {

// Takes its state as parameters: it outlives nothing it does not own.
asio::awaitable<void> run_poller(std::shared_ptr<quorval::mqtt::EventLoop> loop,
                                 core::sync::Receiver<bool> go,
                                 core::sync::Sender<EventPoller::Result> results) {
  for (;;) {
    auto asked = co_await go.receive();
    if (!asked) co_return;
    EventPoller::Result result = co_await loop->poll();
    auto sent = co_await results.send(std::move(result));
    if (!sent) co_return;
  }
}

}  // namespace

EventPoller::EventPoller(asio::any_io_executor executor, std::shared_ptr<quorval::mqtt::EventLoop> loop)
    : state_(std::make_shared<State>()) {
  auto [go_tx, go_rx] = channel<bool>(1);
  auto [results_tx, results_rx] = channel<Result>(1);
  auto [finished_tx, finished_rx] = oneshot<bool>();
  state_->go = std::move(go_tx);
  state_->results = std::move(results_rx);
  state_->finished.emplace(std::move(finished_rx));
  // The handler keeps the state, and with it the cancellation signal, alive
  // until the coroutine has ended.
  auto on_end = [finished = std::make_shared<core::sync::OneshotSender<bool>>(std::move(finished_tx)), loop,
                 state = state_](std::exception_ptr) mutable {
    // The client goes with the last coroutine that used it.
    loop.reset();
    finished->send(true);
  };
  asio::co_spawn(executor, run_poller(loop, std::move(go_rx), std::move(results_tx)),
                 asio::bind_cancellation_slot(state_->cancel.slot(), std::move(on_end)));
}

EventPoller::~EventPoller() {
  if (!state_) return;
  state_->go = {};
  state_->results.close();
  if (outstanding_) state_->cancel.emit(asio::cancellation_type::terminal);
}

void EventPoller::request() {
  if (outstanding_) return;
  if (state_->go.try_send(true)) outstanding_ = true;
}

std::optional<EventPoller::Result> EventPoller::try_take() {
  auto taken = state_->results.try_receive();
  if (!taken) return std::nullopt;
  outstanding_ = false;
  return std::move(*taken);
}

void EventPoller::watch(const std::shared_ptr<core::sync::Wakeup>& bell) {
  state_->results.watch(bell);
}
void EventPoller::unwatch() {
  state_->results.unwatch();
}

asio::awaitable<void> EventPoller::stop() {
  std::shared_ptr<State> state = state_;
  state->go = {};
  state->results.close();
  if (outstanding_) state->cancel.emit(asio::cancellation_type::terminal);
  outstanding_ = false;
  if (state->finished) {
    auto finished = std::move(*state->finished);
    state->finished.reset();
    co_await finished.receive();
  }
}

}  // namespace keshd::mqtt::supervisor

#pragma GCC diagnostic pop
