// Message cursors (the last session message a runtime has handled) and the
// release of turns that were given up.

#include <fmt/format.h>

#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::manager";

}  // namespace

boost::asio::awaitable<void> RuntimeManager::seed_cursor_from_prior_runtime(
    std::string runtime_id, std::optional<std::string> session_id) {
  if (!session_id || !cloud_backend_) co_return;
  // A copy keeps the cloud client alive across the call.
  std::shared_ptr<keshd::backend::Backend> cloud = cloud_backend_;
  const std::string actor_id = cloud->actor_id();
  auto cursor = co_await cloud->fetch_session_cursor(*session_id, actor_id);
  if (!cursor) {
    log::warn(kLogTarget, fmt::format("fetch_session_cursor failed: {}", cursor.error().message()),
              {{"agent_id", runtime_id}, {"session_id", *session_id}});
    co_return;
  }
  if (!*cursor) co_return;
  RuntimeHandle* handle = get_handle(runtime_id);
  // A runtime gone meanwhile drops the cursor.
  if (!handle) co_return;
  log::info(kLogTarget, "seeded last_processed_message_id from the participant row",
            {{"agent_id", runtime_id}, {"session_id", *session_id}, {"cursor", **cursor}});
  handle->last_processed_message_id = std::move(**cursor);
}

void RuntimeManager::set_session_cursor(std::string_view runtime_id, std::optional<std::string> cursor) {
  if (!cursor) return;
  if (RuntimeHandle* handle = get_handle(runtime_id)) handle->last_processed_message_id = std::move(cursor);
}

void RuntimeManager::advance_message_cursor(std::string_view runtime_id, std::string_view message_id) {
  if (message_id.empty()) return;
  // The caller passes the message it has just handled: the last call wins.
  if (RuntimeHandle* handle = get_handle(runtime_id))
    handle->last_processed_message_id = std::string(message_id);
}

boost::asio::awaitable<void> RuntimeManager::release_after_abandoned_turn(std::string runtime_id) {
  auto cancelled = co_await cancel_agent(runtime_id);
  if (!cancelled)
    log::warn(kLogTarget, "cancel after abandoned turn failed",
              {{"agent_id", runtime_id}, {"error", cancelled.error().message()}});
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (!handle) co_return;
  // The cancel is only queued: this is the state from before the agent
  // reacted.
  const bool occupied = handle->status == kesh::AgentStatus::AGENT_STATUS_ACTIVE || !handle->event_rx;
  if (!occupied) co_return;
  log::warn(kLogTarget, "abandoned turn still occupying workspace; stopping runtime",
            {{"agent_id", runtime_id}});
  auto stopped = co_await stop_runtime(runtime_id);
  (void)stopped;
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
