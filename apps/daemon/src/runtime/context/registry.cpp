/*
 * Backs both tables with hash maps: single entries are replaced, found or erased by key, while
 * dropping a generation scans the whole map, since neither is indexed by generation. Lookups
 * return pointers into the map, so a caller must be done with them before it releases the lock
 * that guards the table.
 */
#include "runtime/context/registry.hpp"

#include <utility>

namespace keshd::runtime::context {

void RuntimeContextRegistry::bind(BackendSessionKey key, RuntimeSessionBinding binding) {
  bindings_.insert_or_assign(std::move(key), std::move(binding));
}

void RuntimeContextRegistry::unbind(const BackendSessionKey& key) {
  bindings_.erase(key);
}

const RuntimeSessionBinding* RuntimeContextRegistry::find(const BackendSessionKey& key) const {
  const auto found = bindings_.find(key);
  return found == bindings_.end() ? nullptr : &found->second;
}

void RuntimeContextRegistry::clear_generation(std::string_view backend_kind,
                                              std::string_view host_generation_id) {
  std::erase_if(bindings_, [&](const auto& entry) {
    return entry.first.backend_kind == backend_kind && entry.first.host_generation_id == host_generation_id;
  });
}

void HostProcessRegistry::add(std::string backend_kind, std::string host_generation_id, HostProcess process) {
  const std::uint32_t pid = process.pid;
  // The pid alone is the key, so a host registered under a reused pid takes the place of the old
  // entry, even one of another generation.
  hosts_.insert_or_assign(pid,
                          RegisteredHost{std::move(backend_kind), std::move(host_generation_id), process});
}

const RegisteredHost* HostProcessRegistry::find(std::uint32_t pid) const {
  const auto found = hosts_.find(pid);
  return found == hosts_.end() ? nullptr : &found->second;
}

void HostProcessRegistry::revoke_generation(std::string_view backend_kind,
                                            std::string_view host_generation_id) {
  // One generation may own several pids, so the scan does not stop at the first match.
  std::erase_if(hosts_, [&](const auto& entry) {
    return entry.second.backend_kind == backend_kind && entry.second.host_generation_id == host_generation_id;
  });
}

}  // namespace keshd::runtime::context
