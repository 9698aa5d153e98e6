#pragma once

// An asynchronous lock with one permit. Copies share the one lock, so a
// holder of a copy can wait for it or test it while the original lives on
// elsewhere. try_lock never waits; lock waits without holding up a thread,
// and waiters get the lock in the order they came. A Guard releases the lock
// when destroyed and keeps the lock's state alive until then.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

namespace keshd::core::sync {

class AsyncLock {
 public:
  struct State;

  class Guard {
   public:
    explicit Guard(std::shared_ptr<State> state);
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncLock();

  // The lock when it is free now.
  std::optional<Guard> try_lock() const;
  // The lock, once free; none only when the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<Guard>> lock() const;
  // Whether someone holds it at this moment.
  bool is_locked() const;
  // Whether both name the same lock.
  bool same_lock(const AsyncLock& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace keshd::core::sync
