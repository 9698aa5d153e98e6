#pragma once

// ingest_session_live: a live event of a session that the loopback HTTP API
// received (POST /v1/session-live/ingest), routed as if it came from the
// broker. Only "message.created" events carry a message; every other event
// type is accepted and ignored. Failures are the reply's error text:
//   "LiveEventEnvelope decode failed: {}"
//   "SessionMessageEnvelope decode failed: {}"
//   "SessionMessageEnvelope without inner message"

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "daemon/server/control_socket/sock_command.hpp"
#include "quorval/proto/quorval/collab.pb.hpp"

namespace keshd::daemon::server::command_executor {

struct LiveIngestServices {
  // The mention ids to route with, from the envelope's ids and the message.
  std::function<std::vector<std::string>(const std::vector<std::string>& mention_actor_ids,
                                         const quorval::Message& message)>
      resolve_mention_actor_ids;
  // Routes the message to the runtimes of the session.
  std::function<boost::asio::awaitable<void>(std::string session_id, quorval::Message message,
                                             std::vector<std::string> mention_actor_ids)>
      route_session_message;
};

boost::asio::awaitable<std::expected<void, std::string>> ingest_session_live(
    std::string session_id, control_socket::Bytes payload, const LiveIngestServices& services);

}  // namespace keshd::daemon::server::command_executor
