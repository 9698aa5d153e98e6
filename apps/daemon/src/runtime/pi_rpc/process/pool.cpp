// Placeholder: the pool's decisions (ensure, retire, kill, reap) are built
// in the next change.

#include "runtime/pi_rpc/process/pool.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {
KeshError not_built() {
  return KeshError::agent("pi host pool is not built yet");
}
}  // namespace

std::expected<PiProcessPool::Host, KeshError> PiProcessPool::ensure(Shared&, const PoolKey& key,
                                                                    std::source_location) {
  if (auto host = get(key)) return host;
  return std::unexpected(not_built());
}
std::expected<PiProcessPool::Host, KeshError> PiProcessPool::ensure_with_env(Shared& shared,
                                                                             const PoolKey& key, SpawnEnv env,
                                                                             std::source_location caller) {
  {
    std::lock_guard lock(recorded_mutex_);
    recorded_.insert_or_assign(key, std::move(env));
  }
  return ensure(shared, key, caller);
}
std::expected<PiProcessPool::Host, KeshError> PiProcessPool::ensure_for_catalog(Shared& shared,
                                                                                const PoolKey& key,
                                                                                SpawnEnv env,
                                                                                std::source_location caller) {
  if (auto host = get(key)) return host;
  {
    std::lock_guard lock(recorded_mutex_);
    recorded_.try_emplace(key, std::move(env));
  }
  return ensure(shared, key, caller);
}
bool PiProcessPool::is_pending_retire(const PoolKey& key) const {
  std::lock_guard lock(pending_retire_mutex_);
  return pending_retire_.contains(key);
}
bool PiProcessPool::retire_if_pending(const PoolKey&) {
  return false;
}
void PiProcessPool::retire_process(const Host& host) {
  if (host->is_alive()) host->kill();
}
std::size_t PiProcessPool::refresh_sparing(const std::set<PoolKey>&) {
  return 0;
}
std::size_t PiProcessPool::kill_domain(const IsolationDomainKey&) {
  return 0;
}
std::size_t PiProcessPool::kill_except(const std::set<PoolKey>&) {
  return 0;
}
std::size_t PiProcessPool::kill_all() {
  return 0;
}
std::size_t PiProcessPool::reap_idle(const std::set<PoolKey>&, Clock::time_point, Clock::duration) {
  return 0;
}
void PiProcessPool::clear_generation_for_process(const Host&) {}

}  // namespace keshd::runtime::pi_rpc::process
