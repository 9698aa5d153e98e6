/*
 * Holds requests in arrival order behind one mutex until the consumer accepts the front one.
 * Closing is final: no method clears closed_, so later pushes fail.
 */
#include "request_queue.hpp"

#include <utility>

namespace quorval::mqtt::detail {

std::expected<void, ClientError> RequestQueue::try_push(Request request) {
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(ClientError{.kind = ClientError::Kind::Closed});
  if (requests_.size() >= capacity_) return std::unexpected(ClientError{.kind = ClientError::Kind::Full});
  requests_.push_back(std::move(request));
  // The bell runs with the mutex held, so it must not call back into this queue, not even size():
  // the mutex is not recursive. The same goes for accept in try_pop_if.
  if (bell_) bell_();
  return {};
}

std::optional<Request> RequestQueue::try_pop_if(const std::function<bool(const Request&)>& accept) {
  std::lock_guard lock(mutex_);
  if (requests_.empty() || !accept(requests_.front())) return std::nullopt;
  Request front = std::move(requests_.front());
  requests_.pop_front();
  return front;
}

void RequestQueue::set_bell(std::function<void()> bell) {
  std::lock_guard lock(mutex_);
  bell_ = std::move(bell);
}

void RequestQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  bell_ = nullptr;
  requests_.clear();
}

std::size_t RequestQueue::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

}  // namespace quorval::mqtt::detail
