/*
 * Keeps a bounded queue of events that senders and receivers share under one mutex. Each event has
 * a running sequence number, and each receiver holds only the number it will read next, so reading
 * removes nothing from the queue. Sending drops the oldest event once the queue is over capacity,
 * and a receiver learns of its loss by comparing its number with that of the front event.
 */
#include "http/live_events/live_tee.hpp"

#include <deque>
#include <mutex>

namespace keshd::http::live_events {

namespace detail {
struct LiveTeeState {
  // A capacity of 0 becomes 1, so the event just sent is kept.
  explicit LiveTeeState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

  std::mutex mutex;
  const std::size_t capacity;
  // The kept events; the front one has sequence number `first`.
  std::deque<LiveTeeEvent> events;
  std::uint64_t first = 0;
  std::size_t receivers = 0;

  std::uint64_t end() const { return first + events.size(); }
};
}  // namespace detail

LiveTeeReceiver::LiveTeeReceiver(std::shared_ptr<detail::LiveTeeState> state, std::uint64_t next)
    : state_(std::move(state)), next_(next) {}

// The receiver count stays as it is: the registration moves along with the pointer, and the
// emptied source no longer counts.
LiveTeeReceiver::LiveTeeReceiver(LiveTeeReceiver&& other) noexcept
    : state_(std::move(other.state_)), next_(other.next_) {}

LiveTeeReceiver& LiveTeeReceiver::operator=(LiveTeeReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    next_ = other.next_;
  }
  return *this;
}

LiveTeeReceiver::~LiveTeeReceiver() {
  release();
}

void LiveTeeReceiver::release() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
  state_.reset();
}

LiveTeeReceived LiveTeeReceiver::try_receive() {
  if (!state_) return LiveTeeEmpty{};
  std::lock_guard lock(state_->mutex);
  // With capacity 2 and events 0, 1 and 2 sent, first is 1; a receiver still at 0 gets Lagged{1}
  // and reads event 1 on its next call.
  if (next_ < state_->first) {
    const std::uint64_t skipped = state_->first - next_;
    next_ = state_->first;
    return LiveTeeLagged{skipped};
  }
  if (next_ >= state_->end()) return LiveTeeEmpty{};
  LiveTeeEvent event = state_->events[static_cast<std::size_t>(next_ - state_->first)];
  ++next_;
  return event;
}

std::pair<LiveTeeSender, LiveTeeReceiver> LiveTeeSender::channel(std::size_t capacity) {
  auto state = std::make_shared<detail::LiveTeeState>(capacity);
  LiveTeeSender sender(state);
  LiveTeeReceiver receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

bool LiveTeeSender::send(LiveTeeEvent event) const {
  std::lock_guard lock(state_->mutex);
  if (state_->receivers == 0) return false;
  state_->events.push_back(std::move(event));
  if (state_->events.size() > state_->capacity) {
    state_->events.pop_front();
    ++state_->first;
  }
  return true;
}

LiveTeeReceiver LiveTeeSender::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // Starting at end() hides events already kept from the new receiver.
  return LiveTeeReceiver(state_, state_->end());
}

std::size_t LiveTeeSender::receiver_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->receivers;
}

}  // namespace keshd::http::live_events
