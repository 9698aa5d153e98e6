#pragma once

// The environment an agent runtime starts with (module env_assembly): the
// member's personal variables, the team's shared variables for the
// workspace, the daemon's system values (actor id, display name, gateway
// token) and the managed model provider, resolved with per-key provenance
// into one snapshot by the runtime-environment library, plus the extra
// variables the host gets besides the snapshot's bindings.
//
// Team variables that would set a loader or interpreter hook (hook_variables.hpp)
// are dropped before the resolution, so neither they nor their aliases reach
// any agent, whatever the spawn's force-override flag; the dropped names
// (never values) are logged.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/layout.hpp"
#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/resolved_env.hpp"
#include "quorval/runtime_env/team_provider.hpp"

namespace keshd::runtime::env_assembly {

using quorval::runtime_env::EnvMap;

enum class EnvAssemblyErrorKind {
  PersonalStore,  // the personal secrets store cannot be read
  Resolution,     // the team provider entry could not be kept in step
};

struct EnvAssemblyError {
  EnvAssemblyErrorKind kind = EnvAssemblyErrorKind::PersonalStore;
  std::string message;
};

struct SpawnEnvRequest {
  std::filesystem::path workspace;
  std::optional<std::string> team_id;
  std::string actor_id;
  std::string actor_display_name;
  quorval::runtime_env::team_provider::ManagedLlmState managed_llm;
  std::optional<std::string> gateway_token;
  std::optional<std::string> ai_proxy_base_url;
};

struct SpawnRuntimeEnv {
  quorval::runtime_env::resolved_env::ResolvedEnvSnapshot snapshot;
  EnvMap extra;  // QUORVAL_TEAM_PROVIDER while a managed provider is active
  std::optional<std::string> team_id;
};

// The member's variables; empty while the home names a support owner (the
// daemon then runs for someone else, whose secrets these are not). The
// team sealing secrets the store keeps ("_team_secret.<team>") are left out.
std::expected<EnvMap, EnvAssemblyError> personal_env_for_spawn(const Layout& layout);

std::expected<SpawnRuntimeEnv, EnvAssemblyError> assemble_spawn_runtime_env(const Layout& layout,
                                                                            const SpawnEnvRequest& request);

}  // namespace keshd::runtime::env_assembly
