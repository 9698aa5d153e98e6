// The pool's plain table operations: lookup, insertion, counting.

#include "runtime/pi_rpc/process/pool.hpp"

#include "runtime/context/service.hpp"

namespace keshd::runtime::pi_rpc::process {

PiProcessPool::PiProcessPool() : PiProcessPool(Layout::from_env()) {}
PiProcessPool::PiProcessPool(Layout layout) : layout_(std::move(layout)) {}
PiProcessPool::~PiProcessPool() = default;

void PiProcessPool::attach_context_service(std::shared_ptr<context::RuntimeContextService> service) {
  // The exclusive lock waits for any clear_generation_for_process in progress before the service
  // is swapped.
  std::unique_lock lock(service_mutex_);
  service_ = std::move(service);
}

std::shared_ptr<context::RuntimeContextService> PiProcessPool::context_service() const {
  std::shared_lock lock(service_mutex_);
  // Returns a shared copy, so the caller's service stays alive even if another is attached
  // meanwhile.
  return service_;
}

PiProcessPool::Host PiProcessPool::get(const PoolKey& key) {
  std::lock_guard lock(processes_mutex_);
  const auto it = processes_.find(key);
  if (it == processes_.end()) return nullptr;
  // is_alive takes the host's child_mutex_ while processes_mutex_ is held. Code that holds a
  // child_mutex_ must therefore not call into the pool, or the two locks could deadlock.
  if (!it->second->is_alive()) {
    processes_.erase(it);
    return nullptr;
  }
  return it->second;
}

void PiProcessPool::insert(const PoolKey& key, Host host) {
  Host replaced;
  {
    std::lock_guard lock(processes_mutex_);
    // A new key gets a null slot here, so `replaced` is then null and nothing is dropped.
    auto& slot = processes_[key];
    replaced = std::exchange(slot, std::move(host));
  }
  // The replaced host (if this was its last reference) is killed outside the lock.
}

std::optional<SpawnEnv> PiProcessPool::recorded_env(const PoolKey& key) const {
  std::lock_guard lock(recorded_mutex_);
  const auto it = recorded_.find(key);
  if (it == recorded_.end()) return std::nullopt;
  return it->second;
}

// Dead entries are skipped but stay in the table; get and reap_idle remove them.
std::size_t PiProcessPool::live_count() {
  std::lock_guard lock(processes_mutex_);
  std::size_t count = 0;
  for (auto& [key, host] : processes_) {
    if (host->is_alive()) ++count;
  }
  return count;
}

PiProcessPool::Host PiProcessPool::any_live() {
  std::lock_guard lock(processes_mutex_);
  for (auto& [key, host] : processes_) {
    if (host->is_alive()) return host;
  }
  return nullptr;
}

// The shared references keep these hosts valid after the lock is released, even if their entries
// are removed; a host may still exit in between.
std::vector<PiProcessPool::Host> PiProcessPool::live_hosts() {
  std::lock_guard lock(processes_mutex_);
  std::vector<Host> live;
  for (auto& [key, host] : processes_) {
    if (host->is_alive()) live.push_back(host);
  }
  return live;
}

}  // namespace keshd::runtime::pi_rpc::process
