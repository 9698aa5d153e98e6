#pragma once

// Assembling an agent runtime's environment: the merged layers, with the
// team's provider entry of providers.json kept in step on the way.

#include <expected>
#include <utility>

#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "quorval/runtime_env/team_provider.hpp"

namespace quorval::runtime_env {

struct AssembledRuntimeEnv {
  resolved_env::ResolvedEnvSnapshot snapshot;
  EnvMap env;  // the environment handed to the agent host
};

std::expected<AssembledRuntimeEnv, team_provider::TeamProviderError> assemble_runtime_env_with_personal(
    EnvMap personal, const EnvMap& team, const resolved_env::SystemEnvContext& system,
    const team_provider::ManagedLlmState& managed_llm);

}  // namespace quorval::runtime_env
