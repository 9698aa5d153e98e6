#include "core/sync/async_lock.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "core/sync/wakeup.hpp"

namespace keshd::core::sync {

struct AsyncLock::State {
  struct Waiter {
    std::shared_ptr<Wakeup> wakeup;
    // Set under the mutex when the lock passes to this waiter: that, and not
    // the ring, decides, so a grant is never lost to a cancelled wait.
    bool granted = false;
  };

  explicit State(std::size_t permits) : permits(permits) {}

  const std::size_t permits;
  std::mutex mutex;
  std::size_t held = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // Caller holds the mutex.
  bool locked() const { return held >= permits; }
  // A permit comes back: to the first waiter, else to the pool. Caller holds
  // the mutex.
  void pass_on() {
    if (waiters.empty()) {
      --held;
      return;
    }
    std::shared_ptr<Waiter> next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    next->wakeup->ring();
  }

  void unlock() {
    const std::lock_guard lock(mutex);
    pass_on();
  }
};

AsyncLock::Guard::Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncLock::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (state_) state_->unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncLock::Guard::~Guard() {
  if (state_) state_->unlock();
}

AsyncLock::AsyncLock(std::size_t permits) : state_(std::make_shared<State>(permits)) {}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() const {
  const std::lock_guard lock(state_->mutex);
  if (state_->locked()) return std::nullopt;
  ++state_->held;
  return Guard(state_);
}

bool AsyncLock::is_locked() const {
  const std::lock_guard lock(state_->mutex);
  return state_->locked();
}

boost::asio::awaitable<std::optional<AsyncLock::Guard>> AsyncLock::lock() const {
  std::shared_ptr<State> state = state_;
  if (auto free = try_lock()) co_return std::move(*free);

  auto waiter = std::make_shared<State::Waiter>();
  waiter->wakeup = co_await Wakeup::create();
  {
    const std::lock_guard lock(state->mutex);
    if (!state->locked()) {
      ++state->held;
      co_return Guard(state);
    }
    state->waiters.push_back(waiter);
  }

  // However the wait ends (granted, cancelled, or this coroutine destroyed
  // while parked), the waiter leaves the queue, and a grant nobody took
  // passes on.
  struct Leave {
    std::shared_ptr<State> state;
    std::shared_ptr<State::Waiter> waiter;
    bool taken = false;
    Leave(std::shared_ptr<State> state, std::shared_ptr<State::Waiter> waiter)
        : state(std::move(state)), waiter(std::move(waiter)) {}
    Leave(const Leave&) = delete;
    Leave& operator=(const Leave&) = delete;
    ~Leave() {
      const std::lock_guard lock(state->mutex);
      if (waiter->granted) {
        if (!taken) state->pass_on();
        return;
      }
      std::erase(state->waiters, waiter);
    }
  } leave(state, waiter);

  // Rung only by a grant; otherwise the wait was cancelled.
  co_await waiter->wakeup->wait();
  {
    const std::lock_guard lock(state->mutex);
    if (!waiter->granted) co_return std::nullopt;
  }
  leave.taken = true;
  co_return Guard(state);
}

}  // namespace keshd::core::sync
