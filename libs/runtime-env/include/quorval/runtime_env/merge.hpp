#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quorval/runtime_env/env_map.hpp"

namespace quorval::runtime_env::merge {

// {"qv_gateway_token": token}, or nothing for an empty token.
EnvMap secrets_for_team_provider(std::string_view gateway_token);

// Keys the daemon's own environment would shadow: the key itself when the
// process has that variable, else "key (host has KEY)" when it has the
// upper-case name. Each host variable once, sorted, at most 8.
std::vector<std::string> host_shadowed_env_keys(const EnvMap& bindings);

}  // namespace quorval::runtime_env::merge
