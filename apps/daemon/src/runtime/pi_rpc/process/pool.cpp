// The pool's decisions: reuse, respawn or keep-and-mark in ensure; retiring,
// the group kills and the idle reaper.

#include "runtime/pi_rpc/process/pool.hpp"

#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "runtime/context/service.hpp"
#include "runtime/pi_rpc/process/launch_facts.hpp"
#include "runtime/pi_rpc/process/spawn.hpp"
#include "runtime/pi_rpc/process/spawn_diff.hpp"
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc::process {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::pi_rpc::process";

// A host that carries the team's provider (or the gateway's token) is never
// swapped for one without: a request that lacks it comes from a caller that
// did not know it, not from a change.
constexpr std::string_view kKeptNames[] = {"QUORVAL_TEAM_PROVIDER", "qv_gateway_token"};

// Gives "file:line:column", so a log line shows which call site asked for the host.
std::string caller_text(const std::source_location& caller) {
  return std::string(caller.file_name()) + ":" + std::to_string(caller.line()) + ":" +
         std::to_string(caller.column());
}

// Looks only at the names the diff lists as removed. When both kept names are gone, the order of
// kKeptNames decides which is returned. The view points into that constant array, so it stays
// valid after the diff is destroyed.
std::optional<std::string_view> lost_kept_name(const SpawnDiff& diff) {
  for (const std::string_view name : kKeptNames) {
    for (const std::string& removed : diff.removed) {
      if (removed == name) return name;
    }
  }
  return std::nullopt;
}

}  // namespace

// Works out launch, fingerprint and summary afresh, then compares the fingerprint with the live
// host's. Equal means reuse. Otherwise the cases are tried in a fixed order: keep the host if a
// kept name would be lost, keep and mark it if the key is busy, else retire it and spawn. A key
// with no recorded environment is treated as having an empty one.
std::expected<PiProcessPool::Host, KeshError> PiProcessPool::ensure(Shared& shared, const PoolKey& key,
                                                                    std::source_location caller) {
  const SpawnEnv env = recorded_env(key).value_or(SpawnEnv{});
  const Launch launch = launch_for(layout_);
  std::string fingerprint = spawn_fingerprint(launch, env);
  std::string summary = launch_summary(launch);

  // get drops a dead entry and returns null, so a host that has exited goes straight to the spawn
  // below without a diff.
  if (Host live = get(key)) {
    if (live->fingerprint() == fingerprint) return live;
    const SpawnDiff diff = spawn_diff(live->launch_summary(), live->env(), summary, env);
    // Tested before the busy check, so a request that merely lacks the provider does not mark the
    // host for retirement.
    if (const auto lost = lost_kept_name(diff)) {
      log::warn(kLogTarget, "pi env change would drop the team provider; keeping the live host",
                {{"worktree", key.worktree},
                 {"caller", caller_text(caller)},
                 {"lost", std::string(*lost)},
                 {"diff", diff.text()}});
      std::lock_guard lock(recorded_mutex_);
      // Puts the live host's own environment back in the record. The next ensure then computes the
      // fingerprint from that environment again instead of repeating this mismatch with the poorer
      // one.
      recorded_.insert_or_assign(key, live->env());
      return live;
    }
    if (busy_pool_keys(shared).contains(key)) {
      log::info(kLogTarget, "pi env changed mid-turn; keeping the host until the turn settles",
                {{"worktree", key.worktree}, {"caller", caller_text(caller)}, {"diff", diff.text()}});
      std::lock_guard lock(pending_retire_mutex_);
      // The recorded environment stays the new one. Once retire_if_pending has taken the old host
      // out, the next ensure starts its replacement from that record.
      pending_retire_.insert(key);
      return live;
    }
    log::info(kLogTarget, "pi env changed; respawning",
              {{"worktree", key.worktree}, {"caller", caller_text(caller)}, {"diff", diff.text()}});
    respawn_retire(key, live);
  }

  SpawnRequest request{
      .key = key,
      .env = env,
      .launch = launch,
      .fingerprint = std::move(fingerprint),
      .launch_summary = std::move(summary),
      .service = context_service(),
  };
  // Runs with no pool lock held. On failure a host replaced above is already retired, and the
  // recorded environment remains for a later ensure to try again.
  auto spawned = spawn(layout_, shared, request);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  {
    std::lock_guard lock(pending_retire_mutex_);
    // The new host already has the wanted environment; a mark left from its predecessor would make
    // retire_if_pending stop it for nothing.
    pending_retire_.erase(key);
  }
  // insert gets its own copy of the shared pointer, so *spawned is still valid to be moved into
  // the result.
  insert(key, *spawned);
  return std::move(*spawned);
}

// Signals the old host first, then removes its entry only if the table still holds that same
// object; equal keys alone are not enough.
void PiProcessPool::respawn_retire(const PoolKey& key, const Host& live) {
  retire_process(live);
  // Declared before the lock and so destroyed after it: releasing this reference happens without
  // processes_mutex_ held.
  Host removed;
  std::lock_guard lock(processes_mutex_);
  const auto it = processes_.find(key);
  // A host another caller put there meanwhile stays; ensure replaces it anyway.
  if (it != processes_.end() && it->second == live) {
    removed = std::move(it->second);
    processes_.erase(it);
  }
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
  // Unlike ensure, this does not compare fingerprints, so a call with a different environment
  // neither respawns a live host nor marks it.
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

// Erasing the mark is the claim: of two callers at once, only the one whose erase returns 1 goes
// on. The result is true only if a live host was stopped; a mark whose host is missing or already
// dead is used up and gives false.
bool PiProcessPool::retire_if_pending(const PoolKey& key) {
  {
    std::lock_guard lock(pending_retire_mutex_);
    if (pending_retire_.erase(key) == 0) return false;
  }
  Host host;
  {
    std::lock_guard lock(processes_mutex_);
    const auto it = processes_.find(key);
    if (it == processes_.end()) return false;
    host = std::move(it->second);
    processes_.erase(it);
  }
  // Must be read before retire_process, which kills the host.
  const bool alive = host->is_alive();
  retire_process(host);
  if (alive) log::info(kLogTarget, "pi host replaced after its turn settled", {{"worktree", key.worktree}});
  return alive;
}

// Does not touch processes_; respawn_retire, retire_if_pending and reap_idle each take the entry
// out themselves. A host that has already exited still has its generation cleared, but gets no
// signal.
void PiProcessPool::retire_process(const Host& host) {
  // The token goes first, so the host cannot call back once it is signalled.
  clear_generation_for_process(host);
  if (!host->is_alive()) return;
  const auto pid = host->pid();
  log::info(kLogTarget, "retiring pi host",
            {{"pid", pid ? std::to_string(*pid) : std::string()}, {"generation", host->generation_id()}});
  host->kill();
}

// Stops hosts outside `spare`, then marks those still live in the table. The marks come from the
// table, not from `spare`, so a spared key without a live host gets none. The result counts only
// the hosts stopped now, not the marked ones.
std::size_t PiProcessPool::refresh_sparing(const std::set<PoolKey>& spare) {
  const std::size_t stopped = kill_except(spare);
  std::vector<PoolKey> survivors;
  {
    std::lock_guard lock(processes_mutex_);
    for (auto& [key, host] : processes_) {
      if (host->is_alive()) survivors.push_back(key);
    }
  }
  if (!survivors.empty()) {
    log::info(kLogTarget, "pi hosts mid-turn kept; they are replaced when the turn settles",
              {{"spared", std::to_string(survivors.size())}});
    std::lock_guard lock(pending_retire_mutex_);
    pending_retire_.insert(survivors.begin(), survivors.end());
  }
  return stopped;
}

// Moves the selected entries out under the lock, then clears and kills them after releasing it, so
// other callers can use the table meanwhile. The result counts hosts that were still alive, which
// can be fewer than the entries removed.
template <class Selected>
std::size_t PiProcessPool::kill_where(Selected selected) {
  std::vector<Host> removed;
  {
    std::lock_guard lock(processes_mutex_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      if (selected(it->first)) {
        removed.push_back(std::move(it->second));
        it = processes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t killed = 0;
  for (const Host& host : removed) {
    clear_generation_for_process(host);
    if (host->is_alive()) {
      host->kill();
      ++killed;
    }
  }
  return killed;
}

std::size_t PiProcessPool::kill_domain(const IsolationDomainKey& domain) {
  return kill_where([&](const PoolKey& key) { return key.domain == domain; });
}

// An empty `keep` stops every host.
std::size_t PiProcessPool::kill_except(const std::set<PoolKey>& keep) {
  return kill_where([&](const PoolKey& key) { return !keep.contains(key); });
}

std::size_t PiProcessPool::kill_all() {
  return kill_where([](const PoolKey&) { return true; });
}

// Drops dead entries, updates the idle start times, retires hosts idle for long enough, then
// prunes the records of keys that have no host. The result counts only the retired hosts, not the
// dead entries.
std::size_t PiProcessPool::reap_idle(const std::set<PoolKey>& busy, Clock::time_point now,
                                     Clock::duration idle_timeout) {
  // Both lists live outside the locked block, so the references they hold are released after the
  // locks.
  std::vector<Host> dead;
  std::vector<Host> victims;
  {
    std::lock_guard processes_lock(processes_mutex_);
    std::lock_guard idle_lock(idle_mutex_);
    for (auto it = processes_.begin(); it != processes_.end();) {
      if (it->second->is_alive()) {
        ++it;
        continue;
      }
      dead.push_back(std::move(it->second));
      it = processes_.erase(it);
    }
    // A host that became busy starts its idle time afresh at the next sighting.
    std::erase_if(idle_since_, [&](const auto& entry) {
      return !processes_.contains(entry.first) || busy.contains(entry.first);
    });
    for (auto it = processes_.begin(); it != processes_.end();) {
      if (busy.contains(it->first)) {
        ++it;
        continue;
      }
      // The first idle sighting stores `now`, giving an idle time of zero. With a timeout of 10
      // minutes and a first sighting at 12:00, a pass at 12:05 keeps the host and one at 12:10
      // retires it. A timeout of zero retires at the first sighting.
      const Clock::time_point start = idle_since_.try_emplace(it->first, now).first->second;
      // A `now` earlier than the stored start counts as zero idle time, not a negative one.
      const Clock::duration idle = now > start ? now - start : Clock::duration::zero();
      if (idle >= idle_timeout) {
        victims.push_back(std::move(it->second));
        it = processes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Runs after both locks are released, since retiring calls the context service and signals a
  // process.
  for (const Host& host : victims)
    retire_process(host);
  {
    std::lock_guard processes_lock(processes_mutex_);
    {
      std::lock_guard recorded_lock(recorded_mutex_);
      // A busy key keeps its environment even with no host in the table, so an ensure for it still
      // finds what was recorded.
      std::erase_if(recorded_, [&](const auto& entry) {
        return !processes_.contains(entry.first) && !busy.contains(entry.first);
      });
    }
    std::lock_guard pending_lock(pending_retire_mutex_);
    std::erase_if(pending_retire_, [&](const PoolKey& key) { return !processes_.contains(key); });
  }
  return victims.size();
}

void PiProcessPool::clear_generation_for_process(const Host& host) {
  // Held through the call, so attach_context_service cannot swap the service halfway. With no
  // service attached or a blank generation id there is nothing to clear.
  std::shared_lock lock(service_mutex_);
  if (!service_ || text::is_blank(host->generation_id())) return;
  service_->clear_host_generation(host->generation_id());
}

}  // namespace keshd::runtime::pi_rpc::process
