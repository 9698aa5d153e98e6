/*
 * Records a cron turn's reply through the collaboration session manager and yields the stored
 * message's id. The function object built here looks up the manager at each call and hands it,
 * with the backend and the message, to a coroutine that emits the message and waits for the
 * outcome.
 */
#include "daemon/server/cron/agent_message.hpp"

#include <optional>
#include <string>
#include <utility>

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::cron {
namespace {

// The manager is a plain pointer that this coroutine does not own, so it must stay valid until the
// emission has finished.
boost::asio::awaitable<std::optional<std::string>> emit(collab::SessionManager* sessions,
                                                        std::shared_ptr<keshd::backend::Backend> backend,
                                                        CronAgentMessage message) {
  if (sessions == nullptr) co_return std::nullopt;
  collab::EmittedMessage emitted{
      .session_id = std::move(message.session_id),
      .sender_actor_id = std::move(message.sender_actor_id),
      .kind = quorval::MessageKind::AGENT_REPLY,
      .content = std::move(message.text),
      .metadata_json = {},
      .model = std::move(message.model),
      .turn_id = std::move(message.turn_id),
      .reply_to_message_id = {},
      .sequence = message.sequence,
  };
  collab::CloudPersist stored =
      co_await sessions->emit_agent_message(std::move(emitted), /*store_in_cloud=*/true, std::move(backend));
  // Any outcome but Persisted gives the same empty result as a missing manager, so the caller has
  // a single failure case to handle.
  if (stored.kind != collab::CloudPersist::Kind::Persisted) co_return std::nullopt;
  co_return std::move(stored.message_id);
}

}  // namespace

EmitAgentMessage session_agent_message(std::function<collab::SessionManager*()> sessions,
                                       std::shared_ptr<keshd::backend::Backend> backend) {
  return [sessions = std::move(sessions), backend = std::move(backend)](CronAgentMessage message) {
    // The manager is looked up when the function is called, before the coroutine is awaited. The
    // backend is copied, not moved, so that the function can be called again.
    return emit(sessions(), backend, std::move(message));
  };
}

}  // namespace keshd::daemon::server::cron

#pragma GCC diagnostic pop
