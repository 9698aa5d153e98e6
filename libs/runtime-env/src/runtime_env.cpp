/*
 * Resolves personal, team and system values into one snapshot, then syncs the team provider entry
 * using the resolved bindings. If the sync fails, the snapshot is dropped and the caller gets only
 * the error.
 */
#include "quorval/runtime_env/runtime_env.hpp"

#include "quorval/runtime_env/team_provider_sync.hpp"

namespace quorval::runtime_env {

std::expected<AssembledRuntimeEnv, team_provider::TeamProviderError> assemble_runtime_env_with_personal(
    EnvMap personal, const EnvMap& team, const resolved_env::SystemEnvContext& system,
    const team_provider::ManagedLlmState& managed_llm) {
  const std::optional<std::string> base_url_override = system.gateway_base_url;
  resolved_env::ResolvedEnvSnapshot snapshot =
      resolved_env::resolve_runtime_env(std::move(personal), team, system);
  auto synced =
      team_provider_sync::sync_global_team_provider(managed_llm, snapshot.bindings, base_url_override);
  if (!synced) return std::unexpected(synced.error());
  // Copied before the snapshot is moved below; the result holds the bindings both in the snapshot
  // and as env.
  EnvMap env = snapshot.bindings;
  return AssembledRuntimeEnv{std::move(snapshot), std::move(env)};
}

}  // namespace quorval::runtime_env
