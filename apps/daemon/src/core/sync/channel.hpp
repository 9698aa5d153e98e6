#pragma once

// A bounded multi-producer, single-consumer channel for coroutines.
//
// channel<T>(capacity) gives one receiving end and one sending end; copies of
// the sending end share the channel. Contract:
//   - send waits while `capacity` values are queued and completes in the
//     order the senders came (a new sender queues behind waiting ones);
//   - a send fails only when the receiving end is gone, and then gives the
//     value back, whether the receiver went before the send or during its
//     wait (values still queued when the receiver goes are dropped);
//   - receive yields the values in the order their sends completed, and none
//     once every sending end is gone and nothing is left;
//   - try_send and try_receive never wait.
// Any thread may use either end; the ends themselves are not shared between
// threads without a lock of the caller's. A default-made or moved-from end
// is detached: it behaves as if the other side were gone.
//
// The waiting is done on a Wakeup bound to the waiting coroutine's executor,
// so making a channel needs no executor.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/sync/wakeup.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::core::sync {

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

enum class TrySendError { Full, Closed };
enum class TryReceiveError { Empty, Closed };
enum class ReceiveUntilError { Closed, TimedOut };

// A value try_send could not queue, with the reason.
template <class T>
struct Refused {
  TrySendError reason;
  T value;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_open = true;
  // Senders waiting for a slot, first come first. The front one is rung
  // whenever a slot is free.
  std::deque<std::shared_ptr<Wakeup>> send_waiters;
  std::shared_ptr<Wakeup> receive_waiter;

  void ring_front_sender() {
    if (!send_waiters.empty() && items.size() < capacity) send_waiters.front()->ring();
  }
  void ring_receiver() {
    if (receive_waiter) receive_waiter->ring();
  }
};

// Takes a waiting sender out of the queue however its send ends (queued,
// refused, cancelled, or its coroutine destroyed), and hands a free slot on to
// the next one.
template <class T>
struct SendWaiterGuard {
  std::shared_ptr<ChannelState<T>> state;
  std::shared_ptr<Wakeup> wakeup;

  explicit SendWaiterGuard(std::shared_ptr<ChannelState<T>> state) : state(std::move(state)) {}
  SendWaiterGuard(const SendWaiterGuard&) = delete;
  SendWaiterGuard& operator=(const SendWaiterGuard&) = delete;
  ~SendWaiterGuard() {
    if (!wakeup) return;
    const std::lock_guard lock(state->mutex);
    auto& waiters = state->send_waiters;
    auto found = std::find(waiters.begin(), waiters.end(), wakeup);
    if (found == waiters.end()) return;
    const bool was_front = found == waiters.begin();
    waiters.erase(found);
    if (was_front) state->ring_front_sender();
  }
};

// Clears the receiver's registration when its wait ends.
template <class T>
struct ReceiveWaiterGuard {
  std::shared_ptr<ChannelState<T>> state;

  explicit ReceiveWaiterGuard(std::shared_ptr<ChannelState<T>> state) : state(std::move(state)) {}
  ReceiveWaiterGuard(const ReceiveWaiterGuard&) = delete;
  ReceiveWaiterGuard& operator=(const ReceiveWaiterGuard&) = delete;
  ~ReceiveWaiterGuard() {
    const std::lock_guard lock(state->mutex);
    state->receive_waiter.reset();
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting for a free slot. The value comes back when the
  // receiving end is gone, or when the waiting coroutine is cancelled.
  // (Build a command as a named local before co_await-ing its send: GCC 12
  // miscopies a braced temporary passed by value inside a co_await
  // expression.)
  boost::asio::awaitable<std::expected<void, T>> send(T value) const {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    if (!state) co_return std::unexpected(std::move(value));
    detail::SendWaiterGuard<T> waiting(state);
    for (;;) {
      {
        const std::lock_guard lock(state->mutex);
        if (!state->receiver_open) co_return std::unexpected(std::move(value));
        const bool my_turn =
            waiting.wakeup ? state->send_waiters.front() == waiting.wakeup : state->send_waiters.empty();
        if (my_turn && state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          state->ring_receiver();
          co_return std::expected<void, T>{};
        }
      }
      if (!waiting.wakeup) {
        // Join the queue, then look again: a slot may have come free meanwhile.
        std::shared_ptr<Wakeup> wakeup = co_await Wakeup::create();
        const std::lock_guard lock(state->mutex);
        state->send_waiters.push_back(wakeup);
        waiting.wakeup = std::move(wakeup);
        continue;
      }
      const bool rung = co_await waiting.wakeup->wait();
      if (!rung) co_return std::unexpected(std::move(value));
    }
  }

  // Queues `value` when a slot is free now and no sender is waiting.
  std::expected<void, Refused<T>> try_send(T value) const {
    if (!state_) return std::unexpected(Refused<T>{TrySendError::Closed, std::move(value)});
    const std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return std::unexpected(Refused<T>{TrySendError::Closed, std::move(value)});
    if (!state_->send_waiters.empty() || state_->items.size() >= state_->capacity)
      return std::unexpected(Refused<T>{TrySendError::Full, std::move(value)});
    state_->items.push_back(std::move(value));
    state_->ring_receiver();
    return {};
  }

  // True once the receiving end is gone: every later send fails.
  bool is_closed() const {
    if (!state_) return true;
    const std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

  // Whether both ends belong to one channel.
  bool same_channel(const Sender& other) const { return state_ && state_ == other.state_; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      const std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ring_receiver();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The oldest queued value; Empty when nothing is queued, Closed when
  // nothing is queued and every sending end is gone.
  std::expected<T, TryReceiveError> try_receive() {
    if (!state_) return std::unexpected(TryReceiveError::Closed);
    const std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return take_front(*state_);
    return std::unexpected(state_->senders == 0 ? TryReceiveError::Closed : TryReceiveError::Empty);
  }

  // The next value, waiting for one; none once nothing is queued and every
  // sending end is gone, or when the waiting coroutine is cancelled.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto received = co_await next(std::nullopt);
    if (!received) co_return std::nullopt;
    co_return std::move(*received);
  }

  // As receive(), with a deadline: a value already queued is delivered even
  // when the deadline has passed; TimedOut only when none is ready once it
  // has (or when the waiting coroutine is cancelled); Closed once nothing
  // is queued and every sending end is gone.
  boost::asio::awaitable<std::expected<T, ReceiveUntilError>> receive_until(
      std::chrono::steady_clock::time_point deadline) {
    co_return co_await next(deadline);
  }

  // Has `wakeup` rung when a value is queued or the last sender goes (at
  // once when either holds already), so one coroutine can wait on several
  // sources with one doorbell and then look at each with try_receive. The
  // watch replaces a receive() in progress; end it with unwatch().
  void watch(const std::shared_ptr<Wakeup>& wakeup) {
    if (!state_) {
      wakeup->ring();
      return;
    }
    const std::lock_guard lock(state_->mutex);
    state_->receive_waiter = wakeup;
    if (!state_->items.empty() || state_->senders == 0) wakeup->ring();
  }
  void unwatch() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    state_->receive_waiter.reset();
  }

  // Ends the channel for the senders now: queued values are dropped and
  // waiting senders get theirs back. The destructor does the same.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      const std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      dropped.swap(state_->items);
      for (const auto& waiter : state_->send_waiters)
        waiter->ring();
    }
    state_.reset();
    // `dropped` goes here, outside the lock: a value's destructor may reach
    // another channel.
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  // The wait of receive() (no deadline; a cancelled wait reads as TimedOut)
  // and of receive_until().
  boost::asio::awaitable<std::expected<T, ReceiveUntilError>> next(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::shared_ptr<detail::ChannelState<T>> state = state_;
    if (!state) co_return std::unexpected(ReceiveUntilError::Closed);
    std::shared_ptr<Wakeup> wakeup;
    for (;;) {
      {
        const std::lock_guard lock(state->mutex);
        if (!state->items.empty()) co_return take_front(*state);
        if (state->senders == 0) co_return std::unexpected(ReceiveUntilError::Closed);
      }
      std::chrono::steady_clock::duration left{};
      if (deadline) {
        left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
          co_return std::unexpected(ReceiveUntilError::TimedOut);
      }
      if (!wakeup) wakeup = co_await Wakeup::create();
      {
        const std::lock_guard lock(state->mutex);
        state->receive_waiter = wakeup;
        // Look again under the registration: a send in between rang nobody.
        if (!state->items.empty() || state->senders == 0) {
          state->receive_waiter.reset();
          continue;
        }
      }
      detail::ReceiveWaiterGuard<T> registered(state);
      bool rung = false;
      if (deadline)
        rung = co_await wakeup->wait_for(left);
      else
        rung = co_await wakeup->wait();
      if (rung) continue;
      if (!deadline) co_return std::unexpected(ReceiveUntilError::TimedOut);
      // The limit passed or the wait was cancelled: one last look.
      const std::lock_guard lock(state->mutex);
      if (!state->items.empty()) co_return take_front(*state);
      if (state->senders == 0) co_return std::unexpected(ReceiveUntilError::Closed);
      co_return std::unexpected(ReceiveUntilError::TimedOut);
    }
  }

  // Caller holds the lock and has checked that an item is queued.
  static T take_front(detail::ChannelState<T>& state) {
    T value = std::move(state.items.front());
    state.items.pop_front();
    state.ring_front_sender();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace keshd::core::sync

#pragma GCC diagnostic pop
