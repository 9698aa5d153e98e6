#pragma once

// A mutual-exclusion lock for coroutines: a task waits for it without
// holding up a thread, and gives up after a time of its choosing. Waiters
// get the lock in the order they came. Safe to use from any thread.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

namespace keshd::backend::cloud_api {

class AsyncMutex {
 public:
  struct State;

  // Holds the lock until destroyed; then the next waiter, if any, has it.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<State> state);
    Guard(Guard&&) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();

  // The lock, or nothing when it was not free within `wait`.
  boost::asio::awaitable<std::optional<Guard>> lock_for(std::chrono::steady_clock::duration wait) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace keshd::backend::cloud_api
