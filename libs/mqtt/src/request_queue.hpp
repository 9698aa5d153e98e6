#pragma once

// The bounded queue between RequestSender and EventLoop. Senders, on any
// thread, offer requests and never wait: a full queue refuses with Full, a
// queue whose event loop is gone with Closed. The event loop takes requests
// from the front, one at a time, and learns of new ones through a bell it
// installs (rung under the queue's lock, so removing the bell in close()
// makes it safe to destroy).

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>

#include "quorval/mqtt/client.hpp"
#include "state.hpp"

namespace quorval::mqtt::detail {

struct RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}

  std::expected<void, ClientError> try_push(Request request);

  // The front request when `accept` takes it; nothing otherwise (the request
  // stays at the front, so the order of requests is kept).
  std::optional<Request> try_pop_if(const std::function<bool(const Request&)>& accept);

  // Called after every accepted push, on the sender's thread.
  void set_bell(std::function<void()> bell);

  // From now on every offer is refused with Closed and the bell is gone;
  // queued requests are dropped.
  void close();

  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Request> requests_;
  std::size_t capacity_;
  bool closed_ = false;
  std::function<void()> bell_;
};

}  // namespace quorval::mqtt::detail
