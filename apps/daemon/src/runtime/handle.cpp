/*
 * Sets up a runtime's record and talks to its agent backend through the command channel. The
 * constructor opens the event channel and stamps both times; cancel and shutdown then do nothing
 * useful until commands has been filled in. Both are coroutines that use the handle's fields, so
 * the handle must stay alive and in place until they finish.
 */
#include "runtime/handle.hpp"

#include <chrono>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::runtime {
namespace {

constexpr std::string_view kLogTarget = "keshd::runtime::handle";

}  // namespace

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// env_fingerprint starts as the fingerprint of an empty set of bindings, not as an empty string.
RuntimeHandle::RuntimeHandle(std::string agent_id, kesh::AgentType agent_type, std::string worktree,
                             std::string workspace_id)
    : agent_id(std::move(agent_id)),
      worktree(std::move(worktree)),
      workspace_id(std::move(workspace_id)),
      env_fingerprint(quorval::runtime_env::resolved_env::fingerprint_bindings({})),
      agent_type(agent_type) {
  auto [sender, receiver] = events::runtime_event_channel();
  event_tx = std::move(sender);
  event_rx.emplace(std::move(receiver));
  created_at = unix_now();
  last_activity_at = created_at;
}

void RuntimeHandle::bump_activity() {
  last_activity_at = unix_now();
}

void RuntimeHandle::stamp_owner_actor_from_env() {
  // The owner is written at most once from here: a second call returns at this test, even if the
  // environment has changed since.
  if (!owner_actor_id.empty() || !env_snapshot || env_snapshot->bindings.empty()) return;
  auto found = env_snapshot->bindings.find("actor_id");
  if (found == env_snapshot->bindings.end()) return;
  const std::string_view actor = text::trim(found->second);
  if (!actor.empty()) owner_actor_id = std::string(actor);
}

boost::asio::awaitable<std::expected<void, KeshError>> RuntimeHandle::cancel() {
  if (!commands) co_return std::unexpected(KeshError::agent("no ACP command channel"));
  backend::AcpCommand command = backend::Cancel{acp_session_id};
  // Success means only that the command was queued; the turn may still be running when the caller
  // resumes.
  auto sent = co_await commands->send(std::move(command));
  if (!sent) co_return std::unexpected(KeshError::agent("ACP command channel closed"));
  co_return std::expected<void, KeshError>{};
}

boost::asio::awaitable<void> RuntimeHandle::shutdown(std::chrono::steady_clock::duration ack_wait) {
  // Without a session id there is nothing to name in the detach, so an attached channel alone is
  // not enough.
  if (!commands || acp_session_id.empty()) co_return;
  auto [done, acknowledged] = core::sync::oneshot<std::monostate>();
  backend::AcpCommand detach = backend::Detach{acp_session_id, std::move(done)};
  // A refused command comes back and is dropped here, and its reply sender
  // with it.
  auto sent = co_await commands->send(std::move(detach));
  if (!sent) co_return;
  // Only a timeout is logged. Any other error, such as the reply sender being dropped unanswered,
  // ends the shutdown quietly.
  auto outcome = co_await acknowledged.receive_for(ack_wait);
  if (!outcome && outcome.error() == core::sync::OneshotError::TimedOut)
    log::warn(kLogTarget, "timed out waiting for runtime detach acknowledgement",
              {{"acp_session_id", acp_session_id}});
}

}  // namespace keshd::runtime
