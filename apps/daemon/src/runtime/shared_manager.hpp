#pragma once

// The daemon's one runtime manager behind its asynchronous lock. Every
// start, stop, prompt, sweep and lookup takes this lock first and keeps it
// for the whole operation, awaiting backend calls while holding it. Lock
// order: a workspace's refresh apply lock, then this lock, then the agent
// backend's lock inside it; never the other way round.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "core/sync/async_lock.hpp"
#include "runtime/manager.hpp"

namespace keshd::runtime {

class SharedRuntimeManager {
 public:
  // The manager, usable while this is held.
  class Locked {
   public:
    Locked(core::sync::AsyncLock::Guard guard, RuntimeManager& manager)
        : guard_(std::move(guard)), manager_(&manager) {}
    RuntimeManager& operator*() const { return *manager_; }
    RuntimeManager* operator->() const { return manager_; }

   private:
    core::sync::AsyncLock::Guard guard_;
    RuntimeManager* manager_;
  };

  explicit SharedRuntimeManager(std::unique_ptr<RuntimeManager> manager) : manager_(std::move(manager)) {}

  // Waits for the lock; none only when the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<Locked>> lock() {
    std::optional<core::sync::AsyncLock::Guard> guard = co_await lock_.lock();
    if (!guard) co_return std::nullopt;
    co_return Locked(std::move(*guard), *manager_);
  }

  std::optional<Locked> try_lock() {
    std::optional<core::sync::AsyncLock::Guard> guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), *manager_);
  }

  bool is_locked() const { return lock_.is_locked(); }

  // For code that takes the lock itself around each of its steps (the idle
  // detach, the binding attach, the sweeper): a copy of the lock and the
  // manager, to be touched only while that lock is held.
  const core::sync::AsyncLock& async_lock() const { return lock_; }
  RuntimeManager& manager_for_stepwise_locking() { return *manager_; }

 private:
  core::sync::AsyncLock lock_;
  std::unique_ptr<RuntimeManager> manager_;
};

}  // namespace keshd::runtime
