/*
 * Spreads a team cloud cache change to the files and workspaces that depend on it. An outcome
 * without changes ends at once; otherwise the effective MCP files are refreshed first, and then
 * the agent's workspace rows are fetched and a change is recorded for those with a local
 * directory. The backend and the coordinator may both be null, which limits the work to the file
 * step.
 */
#include "runtime/team_cloud_config/apply.hpp"

#include <utility>
#include <vector>

#include "backend/records/workspace.hpp"
#include "core/log.hpp"
#include "runtime/pi_rpc/effective_mcp.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "workspace/paths.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::team_cloud_config {

namespace {
constexpr std::string_view kLogTarget = "keshd::runtime::team_cloud_config";
}  // namespace

boost::asio::awaitable<void> apply_team_cloud_outcome(
    const Layout& layout, std::string team_id, TeamCloudOutcome outcome,
    std::shared_ptr<keshd::backend::Backend> backend, std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator) {
  log_team_cloud_outcome(team_id, outcome.mcp_changed, outcome.env_changed);
  if (!outcome.mcp_changed && !outcome.env_changed) co_return;
  // Stands before the null check because it needs neither backend nor coordinator.
  if (outcome.mcp_changed) pi_rpc::refresh_effective_mcp(layout, std::nullopt);
  if (!coordinator || !backend) co_return;

  const std::string actor_id = backend->actor_id();
  auto rows = co_await backend->get_workspaces_by_agent(team_id, actor_id);
  if (!rows) {
    log::warn(kLogTarget, "team cloud cache changed but workspace list failed; skipping refresh fan-out",
              {{"team_id", team_id}, {"error", rows.error().message()}});
    co_return;
  }
  for (const keshd::backend::records::WorkspaceRow& row : *rows) {
    // A row that yields no local workspace is passed over without ending the loop.
    auto local = workspace::paths::listable_local_workspace(layout, row);
    if (!local) continue;
    // The two flags are independent: with both set, each local workspace gets two records, awaited
    // one after the other.
    if (outcome.env_changed)
      co_await coordinator->record_change(row.id, local->path, refresh::RefreshChangeKind::EnvVars,
                                          refresh::RefreshSource::Daemon);
    if (outcome.mcp_changed)
      co_await coordinator->record_change(row.id, local->path, refresh::RefreshChangeKind::Mcp,
                                          refresh::RefreshSource::Daemon);
  }
}

}  // namespace keshd::runtime::team_cloud_config

#pragma GCC diagnostic pop
