/*
 * Replays to a runtime the session messages that lie after its cursor, and moves that cursor
 * forward in the manager and the backend. A catch-up first reconciles the cursor with the message
 * history, then routes what is left one message at a time. The manager is touched only under
 * manager_lock_, which is released before each backend or routing call. The runtime can therefore
 * vanish between steps, so its handle is looked up anew each time and never kept across such a
 * wait.
 */
#include "daemon/runtime_cursor/catchup.hpp"

#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "daemon/runtime_cursor/cursor_rules.hpp"
#include "daemon/runtime_cursor/mentions.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::runtime_cursor {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::runtime_cursor";

std::string optional_text(const std::optional<std::size_t>& value) {
  return value ? std::to_string(*value) : std::string("none");
}

}  // namespace

RuntimeCursorService::RuntimeCursorService(core::sync::AsyncLock manager_lock,
                                           runtime::RuntimeManager& manager,
                                           std::shared_ptr<backend::Backend> cloud, std::string agent_id,
                                           SessionRouting routing)
    : manager_lock_(std::move(manager_lock)),
      manager_(manager),
      cloud_(std::move(cloud)),
      agent_id_(std::move(agent_id)),
      routing_(std::move(routing)) {}

// Returns the whole history even when the cursor did not move, so that the caller need not fetch
// it again. None stands alike for a lock not obtained, an unknown runtime, a failed fetch and an
// empty history.
boost::asio::awaitable<std::optional<std::vector<StoredMessage>>>
RuntimeCursorService::reconcile_runtime_cursor(std::string runtime_id) {
  std::string session_id;
  std::optional<std::string> cursor;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return std::nullopt;
    const runtime::RuntimeHandle* handle = manager_.get_handle(runtime_id);
    if (!handle) co_return std::nullopt;
    session_id = handle->session_id;
    cursor = handle->last_processed_message_id;
  }

  // Asked for without a cursor, because the effective cursor is worked out from the messages
  // together with the stored one.
  auto fetched = co_await cloud_->messages_after_cursor(session_id, std::nullopt);
  if (!fetched) {
    log::warn(kLogTarget, "reconcile_runtime_cursor: messages fetch failed",
              {{"e", fetched.error().message()}, {"runtime_id", runtime_id}});
    co_return std::nullopt;
  }
  std::vector<StoredMessage> history = std::move(*fetched);
  if (history.empty()) co_return std::nullopt;

  std::optional<std::string> effective = compute_effective_cursor_from_messages(history, agent_id_, cursor);
  if (effective) {
    log::info(kLogTarget, "reconcile_runtime_cursor: advanced from message history",
              {{"runtime_id", runtime_id}, {"cursor", *effective}});
    // This takes manager_lock_ itself, so the guard above must be gone by now.
    co_await persist_runtime_cursor(runtime_id, std::move(*effective));
  }
  co_return std::optional<std::vector<StoredMessage>>(std::move(history));
}

// True once all the missed messages were handed to routing. False does not mean that nothing was
// sent: a runtime that disappears midway ends the loop after earlier messages have gone out.
boost::asio::awaitable<bool> RuntimeCursorService::catchup_runtime(std::string runtime_id) {
  std::string session_id;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return false;
    const runtime::RuntimeHandle* handle = manager_.get_handle(runtime_id);
    if (!handle) co_return false;
    session_id = handle->session_id;
  }
  if (session_id.empty()) co_return false;

  std::optional<std::vector<StoredMessage>> history = co_await reconcile_runtime_cursor(runtime_id);

  // Stays unset if the runtime has gone in the meantime; the check before each message then stops
  // the replay.
  std::optional<std::string> cursor;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return false;
    // Reconcile may have moved it.
    if (const runtime::RuntimeHandle* handle = manager_.get_handle(runtime_id))
      cursor = handle->last_processed_message_id;
  }

  std::vector<StoredMessage> missed;
  // A history from the reconcile step is cut locally, which saves a second fetch. Without one, the
  // backend is asked for the messages after the cursor.
  if (history) {
    missed = messages_strictly_after_cursor(*history, cursor);
  } else {
    std::optional<std::string_view> after;
    // A view into cursor, which must stay unchanged until the fetch completes.
    if (cursor) after = *cursor;
    auto fetched = co_await cloud_->messages_after_cursor(session_id, after);
    if (!fetched) {
      log::warn(kLogTarget, "catchup messages_after_cursor failed",
                {{"e", fetched.error().message()}, {"runtime_id", runtime_id}});
      co_return false;
    }
    missed = std::move(*fetched);
  }
  if (missed.empty()) co_return false;

  // Decided for the slice as a whole: if the check passes, all missed messages are replayed, not
  // just the actionable ones.
  if (!slice_has_actionable_inbound(missed, agent_id_)) {
    log::debug(kLogTarget, "catchup_runtime: no actionable inbound messages after reconcile",
               {{"runtime_id", runtime_id}, {"session_id", session_id}});
    co_return false;
  }

  const std::optional<std::size_t> last_mention = last_unanswered_mention(missed, agent_id_);
  log::info(kLogTarget, "catching up runtime",
            {{"runtime_id", runtime_id},
             {"count", std::to_string(missed.size())},
             {"last_mention_idx", optional_text(last_mention)}});

  for (std::size_t i = 0; i < missed.size(); ++i) {
    bool present = false;
    {
      // Checked again for each message, since routing the previous one ran without the lock.
      auto guard = co_await manager_lock_.lock();
      if (!guard) co_return false;
      present = manager_.get_handle(runtime_id) != nullptr;
    }
    if (!present) {
      log::warn(kLogTarget, "catchup found no runtime after resume",
                {{"runtime_id", runtime_id}, {"session_id", session_id}});
      co_return false;
    }
    const StoredMessage& message = missed[i];
    std::vector<std::string> mentions;
    // Only the message at this index carries mention ids; the others go out with an empty list.
    // With five missed messages and an index of 3, only the fourth names actors.
    if (last_mention && *last_mention == i) mentions = parse_mention_actor_ids(message.metadata_json);
    quorval::Message wire = routing_.catchup_message_to_proto(message);
    std::vector<std::string> targets{runtime_id};
    co_await routing_.route_session_message_to_runtimes(std::move(targets), session_id, std::move(wire),
                                                        std::move(mentions));
  }
  co_return true;
}

// Advances the manager first and the backend second, both with the same converted cursor. A failed
// backend write is only logged, and the manager keeps its advanced cursor.
boost::asio::awaitable<void> RuntimeCursorService::persist_runtime_cursor(std::string runtime_id,
                                                                          std::string cursor) {
  if (cursor.empty()) co_return;
  const std::string lowered = persisted_cursor(cursor);
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return;
    manager_.advance_message_cursor(runtime_id, lowered);
  }
  std::optional<std::string> session_id;
  {
    auto guard = co_await manager_lock_.lock();
    if (!guard) co_return;
    session_id = manager_.session_id_for_runtime(runtime_id);
  }
  // The backend stores the cursor by session and agent, so without a session there is nothing to
  // update.
  if (!session_id) co_return;
  auto written = co_await cloud_->update_session_cursor(*session_id, agent_id_, lowered);
  if (!written)
    log::warn(kLogTarget, "update_session_cursor failed",
              {{"e", written.error().message()}, {"runtime_id", runtime_id}});
}

}  // namespace keshd::daemon::runtime_cursor

#pragma GCC diagnostic pop
