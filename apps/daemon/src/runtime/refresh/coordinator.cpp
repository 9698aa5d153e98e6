/*
 * Keeps one refresh state per workspace, from the first change or apply until an apply settles it.
 * Recorders merge kinds and sources into that state and raise its revision; an apply takes a
 * ticket of revision and token, and its ending counts only while the state carries that token. A
 * settled state is erased, not reset. Watch suppressions are independent of the states and have
 * their own mutex, so asking for one needs no coroutine.
 */
#include "runtime/refresh/coordinator.hpp"

#include <algorithm>
#include <ranges>

#include "core/text.hpp"

namespace keshd::runtime::refresh {
namespace {

namespace asio = boost::asio;
using SystemClock = std::chrono::system_clock;

std::mutex global_mutex;
std::shared_ptr<RuntimeRefreshCoordinator> global_slot;  // under global_mutex

}  // namespace

std::shared_ptr<RuntimeRefreshCoordinator> RuntimeRefreshCoordinator::create() {
  return std::make_shared<RuntimeRefreshCoordinator>();
}

// Call it under lock_, and use the reference only while the lock is held, since another operation
// may erase the entry. An existing state comes back untouched, so callers write a new path or time
// themselves.
WorkspaceRefreshState& RuntimeRefreshCoordinator::state_for(const std::string& workspace_id,
                                                            const std::filesystem::path& workspace_path,
                                                            SystemClock::time_point now) {
  auto [found, created] = workspaces_.try_emplace(workspace_id);
  if (created) {
    WorkspaceRefreshState& state = found->second;
    state.workspace_id = workspace_id;
    state.workspace_path = text::path_text(workspace_path);
    state.first_detected_at = now;
    state.last_detected_at = now;
  }
  return found->second;
}

asio::awaitable<void> RuntimeRefreshCoordinator::record_change(std::string workspace_id,
                                                               std::filesystem::path workspace_path,
                                                               RefreshChangeKind kind, RefreshSource source) {
  // Taken before the wait for the lock, so the stamp tells when the change was reported, not when
  // its turn came.
  const auto now = SystemClock::now();
  auto guard = co_await lock_.lock();
  if (!guard) co_return;
  WorkspaceRefreshState& state = state_for(workspace_id, workspace_path, now);
  state.workspace_path = text::path_text(workspace_path);
  state.status = RefreshStatus::Pending;
  state.change_kinds.insert(kind);
  state.sources.insert(source);
  state.recommended_action = recommended_action_for_kinds(state.change_kinds);
  state.auto_apply_blocked_by_active_runtime = false;
  // The applying token stays: a running apply may still end under its ticket, but the raised
  // revision tells clear_applied that a change came after it began.
  ++state.revision;
  state.last_detected_at = now;
  state.last_error.reset();
}

asio::awaitable<void> RuntimeRefreshCoordinator::set_auto_apply_blocked_by_active_runtime(
    std::string workspace_id, bool blocked) {
  auto guard = co_await lock_.lock();
  if (!guard) co_return;
  if (auto found = workspaces_.find(workspace_id); found != workspaces_.end())
    found->second.auto_apply_blocked_by_active_runtime = blocked;
}

asio::awaitable<ApplyTicket> RuntimeRefreshCoordinator::mark_applying(std::string workspace_id,
                                                                      std::filesystem::path workspace_path) {
  const auto now = SystemClock::now();
  auto guard = co_await lock_.lock();
  // Tokens start at 1, so this empty ticket matches none handed out below.
  if (!guard) co_return ApplyTicket{};
  const std::uint64_t token = next_apply_token_++;
  WorkspaceRefreshState& state = state_for(workspace_id, workspace_path, now);
  state.workspace_path = text::path_text(workspace_path);
  state.status = RefreshStatus::Applying;
  state.recommended_action = RecommendedAction::ApplyChanges;
  // A second apply overwrites the token, so while this state is held the first apply's ticket is
  // stale and its ending changes nothing.
  state.applying_token = token;
  state.last_error.reset();
  state.last_detected_at = now;
  co_return ApplyTicket{state.revision, token};
}

asio::awaitable<void> RuntimeRefreshCoordinator::clear_applied(std::string workspace_id, ApplyTicket ticket) {
  auto guard = co_await lock_.lock();
  if (!guard) co_return;
  auto found = workspaces_.find(workspace_id);
  if (found == workspaces_.end()) co_return;
  const WorkspaceRefreshState& state = found->second;
  if (state.applying_token != ticket.token) co_return;
  // A ticket taken at revision 2 meets revision 3 when a daemon change was recorded during the
  // apply; the state then stays pending for another apply.
  const bool unchanged_since = state.revision == ticket.revision;
  // Changes the watcher saw while the apply wrote the skills are the apply's own.
  const bool watcher_skills_only = state.sources == std::set{RefreshSource::Watcher} &&
                                   std::ranges::all_of(state.change_kinds, [](RefreshChangeKind kind) {
                                     return kind == RefreshChangeKind::Skills;
                                   });
  // Both sets build up across revisions, so once the revision has moved, one change from another
  // source or of another kind keeps the state.
  if (unchanged_since || watcher_skills_only) workspaces_.erase(found);
}

asio::awaitable<void> RuntimeRefreshCoordinator::mark_apply_failed(std::string workspace_id,
                                                                   std::filesystem::path workspace_path,
                                                                   ApplyTicket ticket, std::string error) {
  const auto now = SystemClock::now();
  auto guard = co_await lock_.lock();
  if (!guard) co_return;
  const bool existed = workspaces_.contains(workspace_id);
  WorkspaceRefreshState& state = state_for(workspace_id, workspace_path, now);
  // If the state has gone meanwhile, the failure is still kept: the new state adopts the ticket's
  // token and passes the check below. An existing state with another token, or none, is left
  // alone.
  if (!existed) state.applying_token = ticket.token;
  if (state.applying_token != ticket.token) co_return;
  state.workspace_path = text::path_text(workspace_path);
  state.status = RefreshStatus::Failed;
  state.recommended_action = RecommendedAction::ApplyChanges;
  state.last_error = std::move(error);
  state.last_detected_at = now;
}

asio::awaitable<void> RuntimeRefreshCoordinator::clear_change_kind(std::string workspace_id,
                                                                   RefreshChangeKind kind) {
  auto guard = co_await lock_.lock();
  if (!guard) co_return;
  auto found = workspaces_.find(workspace_id);
  if (found == workspaces_.end()) co_return;
  WorkspaceRefreshState& state = found->second;
  state.change_kinds.erase(kind);
  // Also true for a state that mark_applying created without any kind.
  if (state.change_kinds.empty()) {
    workspaces_.erase(found);
    co_return;
  }
  state.recommended_action = recommended_action_for_kinds(state.change_kinds);
  if (state.status == RefreshStatus::Applying) state.status = RefreshStatus::Pending;
  // Without a token no outstanding ticket matches, so an apply still running can neither clear nor
  // fail the kinds left here.
  state.applying_token.reset();
  state.auto_apply_blocked_by_active_runtime = false;
  state.last_error.reset();
}

asio::awaitable<std::vector<WorkspaceRefreshState>> RuntimeRefreshCoordinator::pending_workspace_states()
    const {
  std::vector<WorkspaceRefreshState> pending;
  auto guard = co_await lock_.lock();
  if (!guard) co_return pending;
  for (const auto& [id, state] : workspaces_)
    if (state.status == RefreshStatus::Pending) pending.push_back(state);
  co_return pending;
}

void RuntimeRefreshCoordinator::suppress_workspace_watch(std::string_view workspace_id,
                                                         std::span<const RefreshChangeKind> kinds,
                                                         std::chrono::steady_clock::duration duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  std::set<RefreshChangeKind> set(kinds.begin(), kinds.end());
  const std::lock_guard lock(suppress_mutex_);
  auto [found, created] = suppressions_.try_emplace(std::string(workspace_id));
  std::vector<WatchSuppression>& list = found->second;
  // Entries are matched by their exact set of kinds. If one for the same set has 10 seconds left,
  // a request for 5 leaves it at 10; a different set gets its own entry, even when the two
  // overlap.
  auto same = std::ranges::find(list, set, &WatchSuppression::kinds);
  if (same != list.end()) {
    same->until = std::max(same->until, until);
    return;
  }
  list.push_back({std::move(set), until});
}

bool RuntimeRefreshCoordinator::is_watch_suppressed(std::string_view workspace_id, RefreshChangeKind kind) {
  const std::lock_guard lock(suppress_mutex_);
  const auto now = std::chrono::steady_clock::now();
  auto found = suppressions_.find(workspace_id);
  if (found == suppressions_.end()) return false;
  // Expired entries are dropped only when their workspace is asked about; an entry ending exactly
  // now no longer counts.
  std::erase_if(found->second, [&](const WatchSuppression& entry) { return entry.until <= now; });
  if (found->second.empty()) {
    suppressions_.erase(found);
    return false;
  }
  return std::ranges::any_of(found->second,
                             [&](const WatchSuppression& entry) { return entry.kinds.contains(kind); });
}

void set_global_coordinator(std::shared_ptr<RuntimeRefreshCoordinator> coordinator) {
  const std::lock_guard lock(global_mutex);
  // A null coordinator leaves the slot empty, so a later call can still fill it.
  if (!global_slot) global_slot = std::move(coordinator);
}

std::shared_ptr<RuntimeRefreshCoordinator> global_coordinator() {
  const std::lock_guard lock(global_mutex);
  return global_slot;
}

}  // namespace keshd::runtime::refresh
