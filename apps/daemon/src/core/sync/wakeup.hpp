#pragma once

// A doorbell for one waiting coroutine. The waiter parks on wait(); any
// thread may ring() it. A ring that comes before the wait is kept, and
// several rings before a wait count as one, so a waiter that registers
// itself under a lock, releases the lock and then waits never misses the
// ring that came in between. The channels and locks of this folder are built
// on it; Asio stays in the .cpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace keshd::core::sync {

class Wakeup {
 public:
  // A doorbell bound to the calling coroutine's executor.
  static boost::asio::awaitable<std::shared_ptr<Wakeup>> create();

  struct Impl;
  // Only create() can name the key.
  class Key {
    friend class Wakeup;
    Key() = default;
  };
  Wakeup(Key, std::unique_ptr<Impl> impl);
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  void ring();

  // True once rung; false when the waiting coroutine was cancelled.
  boost::asio::awaitable<bool> wait();
  // As wait(), and false once `limit` has passed without a ring.
  boost::asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keshd::core::sync
