#pragma once

// The records of pending runtime refreshes: what kind of configuration
// changed under a workspace, who reported it, and where its application
// stands. The coordinator (coordinator.hpp) keeps one state per workspace.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "workspace/control/runtime_status.hpp"

namespace keshd::runtime::refresh {

// The kinds of change, in the order of every set of kinds; the workspace
// API reports them by their wire names.
using workspace::control::RefreshChangeKind;

// Who recorded a change: daemon operations (the workspace endpoints, skills
// management, the team cloud configuration outcome), the file watchers, a
// source no recorder uses (ranked with the watchers), the team skill outcome.
enum class RefreshSource : std::uint8_t {
  Daemon = 0,
  Watcher = 1,
  Other = 2,
  TeamSkills = 3,
};

// A held state is never clean: a clean workspace has no state.
enum class RefreshStatus : std::uint8_t { Pending, Applying, Failed };

enum class RecommendedAction : std::uint8_t { None, ApplyChanges };

// ApplyChanges only for a non-empty set of provider and permission changes
// that holds ProviderAuth; None otherwise.
RecommendedAction recommended_action_for_kinds(const std::set<RefreshChangeKind>& kinds);

struct WorkspaceRefreshState {
  // The apply started last (mark_applying); none once clear_change_kind ran.
  std::optional<std::uint64_t> applying_token;
  std::string workspace_id;
  // Display text of the folder; every record, apply and failure rewrites it.
  std::string workspace_path;
  std::optional<std::string> last_error;
  std::set<RefreshChangeKind> change_kinds;
  // Every source that recorded a change since the state was created.
  std::set<RefreshSource> sources;
  // record_change calls since the state was created.
  std::uint64_t revision = 0;
  // Set when the state is created, never changed afterwards.
  std::chrono::system_clock::time_point first_detected_at;
  std::chrono::system_clock::time_point last_detected_at;
  RecommendedAction recommended_action = RecommendedAction::None;
  bool auto_apply_blocked_by_active_runtime = false;
  RefreshStatus status = RefreshStatus::Pending;

  bool operator==(const WorkspaceRefreshState&) const = default;
};

// What mark_applying hands out and clear_applied / mark_apply_failed take back.
struct ApplyTicket {
  std::uint64_t revision = 0;
  std::uint64_t token = 0;
  bool operator==(const ApplyTicket&) const = default;
};

}  // namespace keshd::runtime::refresh
