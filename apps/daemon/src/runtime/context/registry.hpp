#pragma once

// The two tables of the runtime context service besides its tokens: which
// collaboration session and runtime each backend session serves, and which
// host processes the pool started for which generation. Not thread-safe on
// their own: the service's lock guards them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "runtime/context/records.hpp"
#include "runtime/context/seeded_hash.hpp"

namespace keshd::runtime::context {

class RuntimeContextRegistry {
 public:
  // Replaces any earlier binding of the key.
  void bind(BackendSessionKey key, RuntimeSessionBinding binding);
  void unbind(const BackendSessionKey& key);
  const RuntimeSessionBinding* find(const BackendSessionKey& key) const;
  // Drops every binding of (backend kind, generation id).
  void clear_generation(std::string_view backend_kind, std::string_view host_generation_id);
  std::size_t size() const { return bindings_.size(); }

 private:
  std::unordered_map<BackendSessionKey, RuntimeSessionBinding, SeededHash> bindings_;
};

struct RegisteredHost {
  std::string backend_kind;
  std::string host_generation_id;
  HostProcess process;
};

class HostProcessRegistry {
 public:
  // Replaces any earlier entry of the pid.
  void add(std::string backend_kind, std::string host_generation_id, HostProcess process);
  const RegisteredHost* find(std::uint32_t pid) const;
  // Drops every host of (backend kind, generation id).
  void revoke_generation(std::string_view backend_kind, std::string_view host_generation_id);
  std::size_t size() const { return hosts_.size(); }

 private:
  std::unordered_map<std::uint32_t, RegisteredHost, SeededHash> hosts_;
};

}  // namespace keshd::runtime::context
