#pragma once

// "prompt-await": a prompt whose answer the caller (above all the cron
// executor) awaits. The loop only prepares the turn (cloud session, runtime
// attachment); a failed preparation is answered {"ok":false,"error":text}.
// A prepared turn is handed to its own task with the reply: the task sends
// the prompt, passes the turn's events to the loop's awaited-turn queue and,
// when the turn ends, hands a CronTurnDone carrying the reply to the loop's
// finished-turn queue, whose arm answers it.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "daemon/server/control_socket/sock_command.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::command_executor {

struct PreparedCronTurn {
  std::string session_id;      // the collaboration (cloud) session
  std::string acp_session_id;  // the agent backend's session
  std::string prompt;
  std::uint64_t timeout_secs = 0;
  std::uint64_t idle_timeout_secs = 0;
};

// Prepares the turn of a "prompt-await" request; the error is the reply's text.
using PrepareCronTurn = std::function<boost::asio::awaitable<std::expected<PreparedCronTurn, std::string>>(
    quorval::records::JsonValue request)>;

// Starts the task that runs a prepared turn (bound to the runtime manager
// and the senders of the awaited-turn and finished-turn queues); returns at once.
using StartPromptAwait = std::function<void(PreparedCronTurn turn, control_socket::TextReply reply)>;

}  // namespace keshd::daemon::server::command_executor
