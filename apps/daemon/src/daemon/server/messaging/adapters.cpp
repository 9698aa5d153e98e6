/*
 * Connects one SessionMessaging to the permission sweep and to the MQTT arm. The sweep's calls are
 * awaited to their end, and where messaging returns a result it is discarded, so the sweep never
 * learns of a failed publish. Inbound messages pass a free validation function or reach the
 * messaging object through a captured reference, and there the outcome is handed back to the
 * caller.
 */
#include "daemon/server/messaging/adapters.hpp"

#include <utility>

#include "daemon/server/control_socket/inbound_check.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::messaging {

namespace asio = boost::asio;

asio::awaitable<void> SweepOutput::post_permission_notice(collab::PendingRequest request, std::string state,
                                                          std::string text) {
  co_await messaging_.post_permission_notice(std::move(request), std::move(state), std::move(text));
}

asio::awaitable<void> SweepOutput::post_system_notice(std::string session_id, std::string, std::string text,
                                                      std::optional<std::string> metadata) {
  asio::awaitable<std::optional<std::string>> posting =
      messaging_.post_system_notice(std::move(session_id), std::move(text), std::move(metadata));
  (void)co_await std::move(posting);
}

asio::awaitable<void> SweepOutput::publish_session_event(std::string session_id, kesh::SessionEvent event) {
  co_await messaging_.publish_session_event(std::move(session_id), std::move(event));
}

asio::awaitable<void> SweepOutput::publish_actor_state() {
  (void)co_await messaging_.publish_actor_state();
}

mqtt_inbound::InboundRoutes inbound_routes(SessionMessaging& messaging) {
  return {
      .validate_inbound_message = &control_socket::validate_inbound_message,
      .handle_incoming = [&messaging](IncomingMessage message) -> asio::awaitable<InboundOutcome> {
        // The lambda is no coroutine: it returns the awaitable that handle_incoming creates. That
        // coroutine refers to the messaging object and not to the closure, so the closure need not
        // live until it finishes.
        return messaging.handle_incoming(std::move(message));
      },
  };
}

}  // namespace keshd::daemon::server::messaging

#pragma GCC diagnostic pop
