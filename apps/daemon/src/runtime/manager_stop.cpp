// Ending runtimes: stopping one, detaching a backend session, and what the
// idle detach and the capacity evictions decide.

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/sync/oneshot.hpp"
#include "quorval/runtime_env/active_session.hpp"
#include "runtime/context/service.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

// Takes runtimes out of the table and releases their backend sessions. stop_runtime does the
// removal for the capacity evictions and for the daemon's exit, while evict_idle only queues ids
// for a graceful detach and release_stuck_tool_turns leaves the decision to
// release_after_abandoned_turn. Loops that stop or release runtimes collect the ids first, because
// the table can change while they are suspended. Runtimes removed by an eviction or by the
// stuck-tool sweep are noted in swept_runtime_ids_.
constexpr std::string_view kLogTarget = "keshd::runtime::manager";

// Whether no caller has the runtime's turn checked out.
bool events_in_handle(const RuntimeHandle& handle) {
  return handle.event_rx.has_value();
}

}  // namespace

// Returns the removed handle, or nullopt when the id is not in the table, so a repeated stop does
// no harm.
boost::asio::awaitable<std::optional<RuntimeHandle>> RuntimeManager::stop_runtime(std::string runtime_id) {
  // Done before the lookup, so the mark goes even when the runtime is already gone.
  http_owned_.erase(runtime_id);
  auto found = runtimes_.find(runtime_id);
  if (found == runtimes_.end()) co_return std::nullopt;
  // The entry is moved out and erased before the first suspension. A second stop that runs during
  // the shutdown finds nothing and cannot shut the same handle down twice.
  RuntimeHandle handle = std::move(found->second);
  runtimes_.erase(found);

  // A handle without a session id leaves no entry here and, after the shutdown, does not touch the
  // worktree's active session.
  if (!handle.session_id.empty()) stopped_sessions_.emplace_back(runtime_id, handle.session_id);
  table_changed_ = true;
  aggregators_.erase(runtime_id);
  agent_state_.remove(runtime_id);
  if (context_service_)
    context_service_->unregister_backend_session(handle.agent_type, handle.host_generation_id,
                                                 handle.acp_session_id);
  co_await handle.shutdown(detach_ack_wait_);
  if (!handle.session_id.empty())
    quorval::runtime_env::active_session::clear_active_session_id_if_matches(handle.worktree,
                                                                             handle.session_id);
  log::info(kLogTarget, "agent stopped", {{"agent_id", runtime_id}});
  co_return std::optional<RuntimeHandle>(std::move(handle));
}

// Asks the session to detach and waits at most detach_ack_wait_ for the answer. Nothing is
// returned, so callers go on in the same way whether or not it was acknowledged.
boost::asio::awaitable<void> RuntimeManager::detach_backend_session(backend::CommandSender commands,
                                                                    std::string acp_session_id) {
  auto [done, acknowledged] = core::sync::oneshot<std::monostate>();
  backend::AcpCommand detach = backend::Detach{acp_session_id, std::move(done)};
  auto sent = co_await commands.send(std::move(detach));
  // The command was not accepted, so no acknowledgement can follow and waiting would only cost
  // time.
  if (!sent) co_return;
  auto outcome = co_await acknowledged.receive_for(detach_ack_wait_);
  // Only a timeout is logged; other errors end the wait quietly.
  if (!outcome && outcome.error() == core::sync::OneshotError::TimedOut)
    log::warn(kLogTarget, "timed out waiting for runtime detach acknowledgement",
              {{"acp_session_id", acp_session_id}});
}

// Returns copies, so the pair stays valid when the runtime is later erased from the table.
std::optional<std::pair<std::string, std::string>> RuntimeManager::idle_detach_snapshot(
    std::string_view runtime_id) const {
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) return std::nullopt;
  return std::pair(handle->session_id, handle->acp_session_id);
}

bool RuntimeManager::can_graceful_idle_detach(std::string_view runtime_id) const {
  const RuntimeHandle* handle = get_handle(runtime_id);
  return handle && events_in_handle(*handle);
}

// Without recorded activity the answer is false, whatever the handle says. With activity, an open
// turn is enough; otherwise the handle must still be ACTIVE, so a closed turn on an IDLE handle
// gives false.
bool RuntimeManager::needs_synthetic_idle_detach(std::string_view runtime_id) const {
  auto found = aggregators_.find(runtime_id);
  if (found == aggregators_.end() || !found->second.had_activity()) return false;
  if (found->second.has_open_turn()) return true;
  const RuntimeHandle* handle = get_handle(runtime_id);
  return handle && handle->status == kesh::AgentStatus::AGENT_STATUS_ACTIVE;
}

void RuntimeManager::prepare_idle_timeout_detach(std::string_view runtime_id, bool approval_pending) {
  turn_aggregator::TurnAggregator* turn = aggregator(runtime_id);
  if (!turn) return;
  turn->mark_idle_timeout(approval_pending);
}

boost::asio::awaitable<std::optional<std::string>> RuntimeManager::evict_one_idle_attachment_for_capacity(
    std::string excluded_session) {
  // Points into the table, which is sound only because the selection loop does not suspend.
  const RuntimeHandle* chosen = nullptr;
  for (const auto& [id, handle] : runtimes_) {
    // A runtime is a candidate only when its event receiver is in the handle and its turn lock is
    // free.
    if (!events_in_handle(handle) || handle.turn_lock.is_locked()) continue;
    // The excluded name may be a runtime id or a session id; an empty one excludes nothing.
    if (!excluded_session.empty() && (id == excluded_session || handle.session_id == excluded_session))
      continue;
    // Ids ascend in table order, so a tie keeps the smaller id.
    if (!chosen || handle.last_activity_at < chosen->last_activity_at) chosen = &handle;
  }
  if (!chosen) co_return std::nullopt;
  // Copied because stop_runtime erases the entry that chosen points to.
  std::string runtime_id = chosen->agent_id;
  auto stopped = co_await stop_runtime(runtime_id);
  if (!stopped) co_return std::nullopt;
  log::info(kLogTarget, "capacity: evicted idle attachment to free a host slot", {{"agent_id", runtime_id}});
  swept_runtime_ids_.push_back(runtime_id);
  co_return runtime_id;
}

boost::asio::awaitable<void> RuntimeManager::release_stuck_tool_turns(std::int64_t now) {
  std::vector<std::string> stuck;
  // The deadline itself counts as passed: with a deadline of 100, the turn is stuck at now = 100
  // but not at 99. Handles without a deadline are skipped.
  for (const auto& [id, handle] : runtimes_) {
    if (events_in_handle(handle) && handle.status == kesh::AgentStatus::AGENT_STATUS_ACTIVE &&
        handle.tool_deadline_at && *handle.tool_deadline_at <= now)
      stuck.push_back(id);
  }
  for (std::string& id : stuck) {
    log::info(kLogTarget, "stuck-tool sweeper: releasing abandoned turn", {{"agent_id", id}});
    co_await release_after_abandoned_turn(id);
    // The release may leave the runtime in the table; only one that is gone is reported as swept.
    if (!runtimes_.contains(id)) swept_runtime_ids_.push_back(std::move(id));
  }
}

void RuntimeManager::evict_idle(std::int64_t now, std::uint64_t threshold_secs) {
  // A threshold beyond any clock reading queues nothing.
  if (threshold_secs > static_cast<std::uint64_t>(now)) return;
  // With now = 1000 and a threshold of 300 the cutoff is 700: last activity at 700 is queued, at
  // 701 it is not.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(threshold_secs);
  for (const auto& [id, handle] : runtimes_) {
    if (!events_in_handle(handle) || handle.last_activity_at > cutoff) continue;
    log::info(kLogTarget, "idle sweeper: queued runtime for graceful detach",
              {{"agent_id", id}, {"threshold_secs", std::to_string(threshold_secs)}});
    // Only queued; the runtime stays in the table and keeps its session for now.
    graceful_detach_queue_.push_back(id);
  }
}

boost::asio::awaitable<void> RuntimeManager::evict_over_capacity(std::size_t max_attachments) {
  if (runtimes_.size() <= max_attachments) co_return;
  std::vector<std::pair<std::int64_t, std::string>> by_activity;
  by_activity.reserve(runtimes_.size());
  for (const auto& [id, handle] : runtimes_)
    by_activity.emplace_back(handle.last_activity_at, id);
  // Oldest first; equal times by id in byte order.
  std::sort(by_activity.begin(), by_activity.end());
  // Keeps just the surplus: with five runtimes and a maximum of three, the two oldest remain. The
  // table size is still the one the list was built from, as nothing has suspended yet.
  by_activity.resize(runtimes_.size() - max_attachments);
  for (auto& [activity, id] : by_activity) {
    auto stopped = co_await stop_runtime(id);
    // Already removed by someone else during an earlier stop, so it is not counted as swept.
    if (!stopped) continue;
    log::info(kLogTarget, "capacity sweeper: detached LRU attachment",
              {{"agent_id", id}, {"max", std::to_string(max_attachments)}});
    swept_runtime_ids_.push_back(std::move(id));
  }
}

boost::asio::awaitable<std::size_t> RuntimeManager::shutdown_for_exit() {
  // Set before the first suspension, so code that runs during the stops already sees it.
  shut_down_for_exit_ = true;
  std::vector<std::string> ids;
  ids.reserve(runtimes_.size());
  for (const auto& entry : runtimes_)
    ids.push_back(entry.first);
  // Runtimes are stopped before the backend, so their sessions can still be detached while the
  // hosts exist.
  for (auto& id : ids)
    (void)co_await stop_runtime(std::move(id));

  std::size_t removed = 0;
  auto agent_backend = co_await backend_->lock();
  if (agent_backend) {
    // Counted before the shutdown. If the lock cannot be acquired, the result stays 0 and the
    // backend shutdown is skipped.
    removed = (*agent_backend)->host_count();
    co_await (*agent_backend)->shutdown_for_exit();
  }
  log::info(kLogTarget, "local agent backends shut down for daemon exit",
            {{"removed_hosts", std::to_string(removed)}});
  co_return removed;
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
