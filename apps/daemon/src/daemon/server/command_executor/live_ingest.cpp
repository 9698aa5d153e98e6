/*
 * Unwraps a live event in two stages, outer envelope then message envelope, and hands the inner
 * message to the routing callback. Each stage returns its own error text, so nothing is routed
 * unless both decode.
 */
#include "daemon/server/command_executor/live_ingest.hpp"

#include <utility>

#include "quorval/proto/quorval/broadcast.pb.hpp"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;

asio::awaitable<std::expected<void, std::string>> ingest_session_live(std::string session_id,
                                                                      control_socket::Bytes payload,
                                                                      const LiveIngestServices& services) {
  auto live = quorval::LiveEventEnvelope::decode(payload);
  if (!live) co_return std::unexpected("LiveEventEnvelope decode failed: " + live.error().to_string());
  // Returns success before the body is decoded, since the body of another event type need not be a
  // message envelope.
  if (live->event_type != "message.created") co_return std::expected<void, std::string>();

  auto body = quorval::SessionMessageEnvelope::decode(live->body);
  if (!body) co_return std::unexpected("SessionMessageEnvelope decode failed: " + body.error().to_string());
  if (!body->message) co_return std::unexpected(std::string("SessionMessageEnvelope without inner message"));

  // Worked out before the message is moved below. Without a resolver the envelope's ids are used
  // unchanged.
  auto mentions = services.resolve_mention_actor_ids
                      ? services.resolve_mention_actor_ids(body->mention_actor_ids, *body->message)
                      : body->mention_actor_ids;
  // Awaited, so the caller sees success only after routing has returned.
  co_await services.route_session_message(std::move(session_id), std::move(*body->message),
                                          std::move(mentions));
  co_return std::expected<void, std::string>();
}

}  // namespace keshd::daemon::server::command_executor
