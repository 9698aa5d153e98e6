#pragma once

// apply_team_cloud_outcome: passes a changed team cloud cache on. It logs
// the outcome, rewrites every workspace's effective MCP file after an MCP
// change, and records a pending refresh (EnvVars, then Mcp) for each of this
// agent's local workspaces with the refresh coordinator. Every problem is
// logged; nothing is returned.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "core/layout.hpp"
#include "runtime/team_cloud_config/resolver.hpp"

namespace keshd::runtime::refresh {
class RuntimeRefreshCoordinator;
}

namespace keshd::runtime::team_cloud_config {

boost::asio::awaitable<void> apply_team_cloud_outcome(
    const Layout& layout, std::string team_id, TeamCloudOutcome outcome,
    std::shared_ptr<keshd::backend::Backend> backend,
    std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator);

}  // namespace keshd::runtime::team_cloud_config
