/*
 * Collects host keys from the session routes under the route lock. Each result is a separate set,
 * so sessions sharing a host yield one key and later route changes do not show.
 */
#include "runtime/pi_rpc/shared.hpp"

namespace keshd::runtime::pi_rpc {

std::set<process::PoolKey> busy_pool_keys(Shared& shared) {
  std::lock_guard lock(shared.routes_mutex);
  std::set<process::PoolKey> keys;
  for (const auto& [id, route] : shared.routes) {
    if (route.in_turn) keys.insert(route.host_key);
  }
  return keys;
}

std::set<process::PoolKey> attached_pool_keys(Shared& shared) {
  std::lock_guard lock(shared.routes_mutex);
  std::set<process::PoolKey> keys;
  for (const auto& [id, route] : shared.routes)
    keys.insert(route.host_key);
  return keys;
}

}  // namespace keshd::runtime::pi_rpc
