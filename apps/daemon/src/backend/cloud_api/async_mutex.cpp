/*
 * Lets coroutines queue for one lock, which passes straight from holder to waiter. lock_for takes
 * a free lock at once; otherwise it queues a Waiter and races its wake-up against a timer.
 * Destroying the Guard runs unlock, which grants the lock to the front waiter or marks it free.
 * The std::mutex guards these steps and is not held while a coroutine waits.
 */
#include "backend/cloud_api/async_mutex.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include "quorval/async/race.hpp"

namespace keshd::backend::cloud_api {
namespace {

namespace asio = boost::asio;
using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct AsyncMutex::State {
  struct Waiter {
    // One slot of buffer keeps a wake-up that is sent before the waiter starts to receive.
    explicit Waiter(const asio::any_io_executor& executor) : wakeup(executor, 1) {}
    Wakeup wakeup;
    // Set, under the mutex, when the lock passes to this waiter: that and
    // not the wake-up decides, so a grant racing the time-out is never lost.
    bool granted = false;
  };

  std::mutex mutex;
  bool locked = false;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void unlock() {
    const std::lock_guard lock(mutex);
    if (waiters.empty()) {
      locked = false;
      return;
    }
    // The locked flag stays true through the handover, so a newcomer cannot get in ahead of this
    // waiter.
    std::shared_ptr<Waiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    next->wakeup.try_send(boost::system::error_code{});
  }
};

AsyncMutex::Guard::Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
// The emptied source does not unlock when destroyed. lock_for needs this, as its temporary Guard
// dies while the mutex is still held.
AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
AsyncMutex::Guard::~Guard() {
  if (state_) state_->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_for(
    std::chrono::steady_clock::duration wait) const {
  std::shared_ptr<State> state = state_;
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<State::Waiter> waiter;
  {
    const std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      co_return Guard(state);
    }
    waiter = std::make_shared<State::Waiter>(executor);
    state->waiters.push_back(waiter);
  }

  asio::steady_timer timer(executor, wait);
  co_await quorval::async::race(waiter->wakeup.async_receive(kUseTuple), timer.async_wait(kUseTuple));

  const std::lock_guard lock(state->mutex);
  if (waiter->granted) co_return Guard(state);
  // Leaving the queue keeps a later unlock from granting the lock to a caller that has given up.
  std::erase(state->waiters, waiter);
  co_return std::nullopt;
}

}  // namespace keshd::backend::cloud_api
