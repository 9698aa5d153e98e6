#pragma once

// An asynchronous lock with one permit, or with several (a semaphore: as
// many holders at once as it has permits). Copies share the one lock, so a
// holder of a copy can wait for it or test it while the original lives on
// elsewhere. try_lock never waits; lock waits without holding up a thread,
// and waiters get a permit in the order they came. A Guard gives its permit
// back when destroyed and keeps the lock's state alive until then.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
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

  explicit AsyncLock(std::size_t permits = 1);

  // The lock when it is free now.
  std::optional<Guard> try_lock() const;
  // The lock, once free; none only when the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<Guard>> lock() const;
  // Whether every permit is held at this moment.
  bool is_locked() const;
  // Whether both name the same lock.
  bool same_lock(const AsyncLock& other) const { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace keshd::core::sync
