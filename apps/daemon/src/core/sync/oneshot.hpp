#pragma once

// A one-shot reply slot: one value from one sender to one receiver.
//
//   - send delivers at most once; a reply whose receiver is gone is dropped
//     (send answers false);
//   - a sender dropped without sending closes the slot: the receiver sees
//     Closed, so a request that was lost on its way never leaves its asker
//     waiting;
//   - receive_for gives up after its limit with TimedOut (a cancelled wait
//     ends the same way).
// A value for "done, nothing to say" is std::monostate.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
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

enum class OneshotError { Closed, TimedOut };

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_open = true;
  bool receiver_open = true;
  std::shared_ptr<Wakeup> waiter;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { close(); }

  // Delivers `value` and spends the sender. False when the receiver is gone
  // (the value is dropped) or the sender was spent already.
  bool send(T value) {
    if (!state_) return false;
    bool delivered = false;
    {
      const std::lock_guard lock(state_->mutex);
      if (state_->receiver_open) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_open = false;
      if (state_->waiter) state_->waiter->ring();
    }
    state_.reset();
    return delivered;
  }

  // True when the receiver is gone (or the sender spent).
  bool is_closed() const {
    if (!state_) return true;
    const std::lock_guard lock(state_->mutex);
    return !state_->receiver_open;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    {
      const std::lock_guard lock(state_->mutex);
      state_->sender_open = false;
      if (state_->waiter) state_->waiter->ring();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { close(); }

  // The value, or Closed once the sender is gone without sending.
  boost::asio::awaitable<std::expected<T, OneshotError>> receive() { return receive_until(std::nullopt); }

  // As receive(), or TimedOut when nothing came within `limit`.
  boost::asio::awaitable<std::expected<T, OneshotError>> receive_for(
      std::chrono::steady_clock::duration limit) {
    return receive_until(std::chrono::steady_clock::now() + limit);
  }

  // The outcome when it is settled now (a value, or Closed once the sender
  // went without sending); none while the sender may still send.
  std::optional<std::expected<T, OneshotError>> try_receive() {
    if (!state_) return std::unexpected(OneshotError::Closed);
    const std::lock_guard lock(state_->mutex);
    return settled(*state_);
  }

  // Has `wakeup` rung when the slot settles (at once when it has), for a
  // coroutine that waits on several sources; end it with unwatch().
  void watch(const std::shared_ptr<Wakeup>& wakeup) {
    if (!state_) {
      wakeup->ring();
      return;
    }
    const std::lock_guard lock(state_->mutex);
    state_->waiter = wakeup;
    if (state_->value || !state_->sender_open) wakeup->ring();
  }
  void unwatch() {
    if (!state_) return;
    const std::lock_guard lock(state_->mutex);
    state_->waiter.reset();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();

  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  // The settled outcome, or none while the sender may still send. Lock held.
  static std::optional<std::expected<T, OneshotError>> settled(detail::OneshotState<T>& state) {
    if (state.value) {
      std::expected<T, OneshotError> out(std::move(*state.value));
      state.value.reset();
      state.sender_open = false;
      return out;
    }
    if (!state.sender_open) return std::unexpected(OneshotError::Closed);
    return std::nullopt;
  }

  boost::asio::awaitable<std::expected<T, OneshotError>> receive_until(
      std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::shared_ptr<detail::OneshotState<T>> state = state_;
    if (!state) co_return std::unexpected(OneshotError::Closed);
    std::shared_ptr<Wakeup> wakeup = co_await Wakeup::create();
    {
      const std::lock_guard lock(state->mutex);
      if (auto done = settled(*state)) co_return std::move(*done);
      state->waiter = wakeup;
    }
    if (deadline)
      co_await wakeup->wait_for(*deadline - std::chrono::steady_clock::now());
    else
      co_await wakeup->wait();
    const std::lock_guard lock(state->mutex);
    state->waiter.reset();
    if (auto done = settled(*state)) co_return std::move(*done);
    // Not settled: the limit passed (or the waiting coroutine was cancelled).
    co_return std::unexpected(OneshotError::TimedOut);
  }

  void close() {
    if (!state_) return;
    {
      const std::lock_guard lock(state_->mutex);
      state_->receiver_open = false;
      state_->value.reset();
    }
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace keshd::core::sync

#pragma GCC diagnostic pop
