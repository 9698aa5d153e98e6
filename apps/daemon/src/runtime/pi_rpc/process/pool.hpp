#pragma once

// PiProcessPool: the live agent hosts by host key, at most one per key. It
// decides when a host is reused, when it is replaced because the
// environment it was started with changed, and when a replacement waits
// for a turn to settle; it stops hosts in groups, retires idle ones, and
// keeps the runtime context service in step with the hosts it starts and
// stops (a host's generation is cleared before its process is signalled).
//
// Every table has its own short blocking lock; no lock is held across a
// spawn or an await. Nested order: processes, then idle-since; processes,
// then recorded environments; processes, then pending retire.

#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <source_location>
#include <vector>

#include "core/error.hpp"
#include "core/layout.hpp"
#include "runtime/pi_rpc/process/pi_process.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::context {
class RuntimeContextService;
}

namespace keshd::runtime::pi_rpc {
struct Shared;
}

namespace keshd::runtime::pi_rpc::process {

class PiProcessPool {
 public:
  using Host = std::shared_ptr<PiProcess>;
  using Clock = std::chrono::steady_clock;

  // Hosts of the daemon home that KESHD_HOME names (Layout::from_env).
  PiProcessPool();
  // Hosts of the daemon home `layout`: its daemon.toml, cache and team state.
  explicit PiProcessPool(Layout layout);
  ~PiProcessPool();
  PiProcessPool(const PiProcessPool&) = delete;
  PiProcessPool& operator=(const PiProcessPool&) = delete;

  // Replaces the held service.
  void attach_context_service(std::shared_ptr<context::RuntimeContextService> service);
  std::shared_ptr<context::RuntimeContextService> context_service() const;

  // The live host of the key; a dead entry is removed.
  Host get(const PoolKey& key);
  // The key's host, started or reused.
  std::expected<Host, KeshError> ensure(Shared& shared, const PoolKey& key,
                                        std::source_location caller = std::source_location::current());
  // Records `env` for the key, then ensure.
  std::expected<Host, KeshError> ensure_with_env(
      Shared& shared, const PoolKey& key, SpawnEnv env,
      std::source_location caller = std::source_location::current());
  // A live host as it is; else records `env` only when the key has none, then ensure.
  std::expected<Host, KeshError> ensure_for_catalog(
      Shared& shared, const PoolKey& key, SpawnEnv env,
      std::source_location caller = std::source_location::current());

  bool is_pending_retire(const PoolKey& key) const;
  bool retire_if_pending(const PoolKey& key);
  void retire_process(const Host& host);
  std::size_t refresh_sparing(const std::set<PoolKey>& spare);
  std::size_t kill_domain(const IsolationDomainKey& domain);
  std::size_t kill_except(const std::set<PoolKey>& keep);
  std::size_t kill_all();
  std::size_t reap_idle(const std::set<PoolKey>& busy, Clock::time_point now, Clock::duration idle_timeout);
  std::size_t live_count();
  // The first live host in table order.
  Host any_live();
  // Every live host, in table order.
  std::vector<Host> live_hosts();
  void clear_generation_for_process(const Host& host);

  // Puts a host under its key, dropping any entry still there.
  void insert(const PoolKey& key, Host host);
  // The environment recorded for the key.
  std::optional<SpawnEnv> recorded_env(const PoolKey& key) const;

 private:
  // The host of `key` replaced by a new one (rule c of ensure).
  void respawn_retire(const PoolKey& key, const Host& live);
  // Removes the selected hosts, clears their generations and kills the live ones.
  template <class Selected>
  std::size_t kill_where(Selected selected);

  Layout layout_;
  mutable std::mutex processes_mutex_;
  std::map<PoolKey, Host> processes_;
  mutable std::mutex recorded_mutex_;
  std::map<PoolKey, SpawnEnv> recorded_;
  mutable std::mutex pending_retire_mutex_;
  std::set<PoolKey> pending_retire_;
  mutable std::mutex idle_mutex_;
  std::map<PoolKey, Clock::time_point> idle_since_;
  mutable std::shared_mutex service_mutex_;
  std::shared_ptr<context::RuntimeContextService> service_;
};

}  // namespace keshd::runtime::pi_rpc::process
