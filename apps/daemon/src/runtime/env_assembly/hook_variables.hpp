#pragma once

// Variables that would let whoever sets them run code inside the agent host:
// the dynamic loader's preload and search path (LD_PRELOAD, LD_LIBRARY_PATH,
// DYLD_*) and Node.js's own hooks (NODE_OPTIONS, NODE_PATH). Team variables
// come from the cloud and other members, so none of these may come from
// there; the member's own variables and the daemon's environment are not
// touched.

#include <string>
#include <string_view>
#include <vector>

#include "quorval/runtime_env/env_map.hpp"

namespace keshd::runtime::env_assembly {

// True for a hook name, also in the spellings that the environment's
// aliases turn into one (upper-case, "." for "_"): ld_preload, node.options.
bool is_hook_variable(std::string_view name);

// Removes every hook variable; returns the names removed, in order.
std::vector<std::string> drop_hook_variables(quorval::runtime_env::EnvMap& variables);

}  // namespace keshd::runtime::env_assembly
