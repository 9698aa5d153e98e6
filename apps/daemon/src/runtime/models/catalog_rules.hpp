#pragma once

// The rules that decide which model a runtime starts with and whether a
// probed model list is good enough to keep in the device model catalog.
//
// A model is named by its provider and its id joined by "/". With the team's
// managed model provider configured (the environment carries
// QUORVAL_TEAM_PROVIDER and a non-empty gateway token), the agent lists the
// team's models; a probe answer without any of them is incomplete and must
// not replace a good catalog.

#include <span>
#include <string>
#include <string_view>

#include "quorval/proto/kesh/presence.pb.hpp"
#include "quorval/runtime_env/env_map.hpp"

namespace keshd::runtime::models {

// The provider name of the team's managed models.
inline constexpr std::string_view kTeamProvider = "team";

// "<provider>/<model id>", or the model id alone when the provider is empty.
// Nothing is trimmed.
std::string resolve_initial_model(std::string_view provider, std::string_view model_id);

// Whether the environment asks for the team's models: it holds the key
// QUORVAL_TEAM_PROVIDER (any value) and a non-empty qv_gateway_token.
bool team_catalog_requested(const quorval::runtime_env::EnvMap& env);

// Whether a probed list may be recorded: never an empty one; with the team's
// models requested, only one holding a model of the provider "team" or with
// an id beginning "team/".
bool catalog_probe_is_usable(bool team_requested, std::span<const kesh::ModelInfo> models);

}  // namespace keshd::runtime::models
