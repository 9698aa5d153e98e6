#pragma once

// The one agent backend behind its asynchronous lock. Whoever holds the
// runtime manager takes this lock around each backend call and awaits the
// call's result while holding it (lock order: the manager's lock first,
// never the other way round).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "runtime/backend/agent_backend.hpp"
#include "core/sync/async_lock.hpp"

namespace keshd::runtime::backend {

class SharedAgentBackend {
 public:
  // The backend, usable while this is held.
  class Locked {
   public:
    Locked(core::sync::AsyncLock::Guard guard, AgentBackend& backend)
        : guard_(std::move(guard)), backend_(&backend) {}
    AgentBackend& operator*() const { return *backend_; }
    AgentBackend* operator->() const { return backend_; }

   private:
    core::sync::AsyncLock::Guard guard_;
    AgentBackend* backend_;
  };

  explicit SharedAgentBackend(std::unique_ptr<AgentBackend> backend) : backend_(std::move(backend)) {}

  // Waits for the lock; none only when the waiting coroutine was cancelled.
  boost::asio::awaitable<std::optional<Locked>> lock() {
    std::optional<core::sync::AsyncLock::Guard> guard = co_await lock_.lock();
    if (!guard) co_return std::nullopt;
    co_return Locked(std::move(*guard), *backend_);
  }

  std::optional<Locked> try_lock() {
    std::optional<core::sync::AsyncLock::Guard> guard = lock_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), *backend_);
  }

 private:
  core::sync::AsyncLock lock_;
  std::unique_ptr<AgentBackend> backend_;
};

}  // namespace keshd::runtime::backend
