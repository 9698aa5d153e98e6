#pragma once

// Keeping the team entry of providers.json in step with the managed model
// service, under the file's write lock.

#include <expected>
#include <optional>
#include <string>

#include "quorval/runtime_env/env_map.hpp"
#include "quorval/runtime_env/team_provider.hpp"

namespace quorval::runtime_env::team_provider_sync {

using team_provider::ManagedLlmState;
using team_provider::TeamProviderError;

// Writes or removes the entry; an unresolved state does not even read the file.
std::expected<bool, TeamProviderError> ensure_global_team_provider(
    const ManagedLlmState& state, const std::optional<std::string>& base_url_override);

// Ensure, then store the gateway token of `variables` ("qv_gateway_token") as
// the entry's key. Reports a change when either step wrote the file.
std::expected<bool, TeamProviderError> sync_global_team_provider(
    const ManagedLlmState& state, const EnvMap& variables,
    const std::optional<std::string>& base_url_override);

}  // namespace quorval::runtime_env::team_provider_sync
