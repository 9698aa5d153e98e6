/*
 * Turns a skill reconcile that installed or removed something into one recorded refresh per target
 * workspace. Candidates come from two places, the cloud's workspace rows for this agent and the
 * registry of watched workspaces, and are merged by workspace id before the coordinator is told of
 * each in turn. Either source may be absent, and the cloud lookup may fail; the other still
 * supplies targets, so a lookup error narrows the set and does not stop the run.
 */
#include "runtime/team_skills/apply.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "backend/records/workspace.hpp"
#include "core/log.hpp"
#include "runtime/refresh/coordinator.hpp"
#include "workspace/paths.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime::team_skills {

namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::team_skills";
using refresh::WatchedWorkspace;

boost::asio::awaitable<std::vector<WatchedWorkspace>> resolve_team_skill_refresh_targets(
    const Layout& layout, const std::string& team_id, const std::shared_ptr<keshd::backend::Backend>& backend,
    const std::shared_ptr<refresh::RefreshWatchRegistry>& registry) {
  std::vector<WatchedWorkspace> cloud;
  // Reaches the log unchanged when there is no backend, which keeps that case apart from a lookup
  // that ran and failed.
  std::string status = "unavailable";
  if (backend) {
    const std::string actor_id = backend->actor_id();
    auto rows = co_await backend->get_workspaces_by_agent(team_id, actor_id);
    if (rows) {
      status = "success";
      for (const keshd::backend::records::WorkspaceRow& row : *rows) {
        // Rows that yield no local workspace are dropped, so cloud_count below can be smaller than
        // the number of rows returned.
        auto local = workspace::paths::listable_local_workspace(layout, row);
        if (local) cloud.push_back(WatchedWorkspace::create(row.id, local->path, team_id));
      }
    } else {
      status = "failed";
      log::warn(kLogTarget,
                "team skills changed but cloud workspace list failed; using team-matched runtime refresh targets",
                {{"team_id", team_id}, {"error", rows.error().message()}});
    }
  }
  std::vector<WatchedWorkspace> watched;
  std::size_t unknown = 0;
  if (registry) {
    const std::vector<WatchedWorkspace> all = co_await registry->snapshot();
    // This count feeds the log only; the targets themselves come from the separate per-team
    // snapshot below.
    unknown = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const WatchedWorkspace& entry) { return !entry.team_id; }));
    if (unknown > 0)
      log::warn(kLogTarget, "skipping refresh-watch workspaces with unknown team_id",
                {{"team_id", team_id}, {"unknown_skipped", std::to_string(unknown)}});
    watched = co_await registry->snapshot_for_team(team_id);
  }
  // Both sizes are read before the lists are moved into the merge, after which the vectors no
  // longer tell them.
  const std::size_t cloud_count = cloud.size();
  const std::size_t runtime_count = watched.size();
  // The watched list goes second so that its entry wins for a shared id: cloud {A, B} and watched
  // {B, C} give counts 2 and 2 and three targets, with B taken from the registry.
  std::vector<WatchedWorkspace> merged = merge_refresh_targets(std::move(cloud), std::move(watched));
  log::info(kLogTarget, "team_skill_refresh_targets_resolved",
            {{"team_id", team_id},
             {"cloud_count", std::to_string(cloud_count)},
             {"runtime_count", std::to_string(runtime_count)},
             {"unknown_skipped", std::to_string(unknown)},
             {"deduped_count", std::to_string(merged.size())},
             {"cloud_lookup_status", status}});
  if (merged.empty())
    log::warn(kLogTarget, "team skills changed but no trusted refresh targets were found",
              {{"team_id", team_id}, {"cloud_lookup_status", status}});
  co_return merged;
}

}  // namespace

std::vector<WatchedWorkspace> merge_refresh_targets(std::vector<WatchedWorkspace> first,
                                                    std::vector<WatchedWorkspace> second) {
  // The ordered map both removes duplicates and fixes the output order; a repeat inside one list
  // is collapsed too, the later entry winning.
  std::map<std::string, WatchedWorkspace> by_id;
  for (WatchedWorkspace& entry : first)
    by_id.insert_or_assign(entry.workspace_id, std::move(entry));
  for (WatchedWorkspace& entry : second)
    by_id.insert_or_assign(entry.workspace_id, std::move(entry));
  std::vector<WatchedWorkspace> merged;
  merged.reserve(by_id.size());
  for (auto& [id, entry] : by_id)
    merged.push_back(std::move(entry));
  return merged;
}

// The layout is held by reference across the awaits, so the caller must keep it alive until this
// finishes; the other arguments are owned by the coroutine.
boost::asio::awaitable<void> apply_team_skill_outcome(const Layout& layout, std::string team_id,
                                                      TeamSkillReconcileOutcome outcome,
                                                      std::shared_ptr<keshd::backend::Backend> backend,
                                                      std::shared_ptr<refresh::RuntimeRefreshCoordinator> coordinator,
                                                      std::shared_ptr<refresh::RefreshWatchRegistry> registry) {
  if (outcome.installed == 0 && outcome.removed == 0) co_return;
  if (!coordinator) co_return;
  const std::vector<WatchedWorkspace> targets =
      co_await resolve_team_skill_refresh_targets(layout, team_id, backend, registry);
  for (const WatchedWorkspace& target : targets) {
    co_await coordinator->record_change(target.workspace_id, target.workspace_path,
                                        refresh::RefreshChangeKind::Skills, refresh::RefreshSource::TeamSkills);
    log::info(kLogTarget, "team_skill_refresh_recorded",
              {{"team_id", team_id},
               {"workspace_id", target.workspace_id},
               {"workspace_path", target.workspace_path.string()}});
  }
}

}  // namespace keshd::runtime::team_skills

#pragma GCC diagnostic pop
