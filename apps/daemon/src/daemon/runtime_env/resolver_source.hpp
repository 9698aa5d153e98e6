#pragma once

// The server's managed model resolver as the assembly's ManagedLlmSource:
// the resolver lives in the runtime module, which may not name this
// interface, so this forwards the three calls to it.

#include <memory>

#include "daemon/runtime_env/managed_llm.hpp"
#include "runtime/managed_llm/resolver.hpp"

namespace keshd::daemon::runtime_env {

// Null for a null resolver.
std::shared_ptr<ManagedLlmSource> managed_llm_source_of(
    std::shared_ptr<runtime::managed_llm::ManagedLlmResolver> resolver);

}  // namespace keshd::daemon::runtime_env
