#pragma once

// The launch a host of this daemon gets, worked out afresh before every
// pool decision: the Node.js binary and the agent package root (the managed
// ones, or the `[agents.pi]` overrides of daemon.toml), and the mode.
// The mode is LegacyRpc exactly when daemon.toml loads and its
// `[agents.pi].session_host` is "rpc" (exact text, not trimmed; logged);
// Host in every other case, a daemon.toml that fails to load included.

#include "core/layout.hpp"
#include "runtime/pi_rpc/process/pool_key.hpp"

namespace keshd::runtime::pi_rpc::process {

Launch launch_for(const Layout& layout);

}  // namespace keshd::runtime::pi_rpc::process
