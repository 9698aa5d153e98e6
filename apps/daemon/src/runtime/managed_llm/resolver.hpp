#pragma once

// ManagedLlmResolver: the team's managed model settings and the gateway
// token agents use for them. Built once by the daemon server over its cloud
// backend, with an empty token-source slot, an empty local HTTP base slot
// and an empty cache; the HTTP API fills the slots when it starts. For now
// it holds that state; resolving and minting come with the managed-model
// service.

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "backend/backend.hpp"

namespace keshd::runtime::managed_llm {

class ManagedLlmResolver {
 public:
  explicit ManagedLlmResolver(std::shared_ptr<keshd::backend::Backend> backend)
      : backend_(std::move(backend)) {}

  const std::shared_ptr<keshd::backend::Backend>& backend() const { return backend_; }

 private:
  std::shared_ptr<keshd::backend::Backend> backend_;
  // The address of this daemon's HTTP API, set once it listens.
  mutable std::shared_mutex local_http_base_lock_;
  std::optional<std::string> local_http_base_;
};

}  // namespace keshd::runtime::managed_llm
