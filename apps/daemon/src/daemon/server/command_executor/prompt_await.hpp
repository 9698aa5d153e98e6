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
#include <optional>
#include <string>
#include <utility>

#include "daemon/server/control_socket/sock_command.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::daemon::server::command_executor {

// A "prompt-await" request as read: keys of another JSON type count as
// absent; the time-outs are clamped (turn 60..3600 s, default 3600; idle
// 30..1800 s, default 300, and never above the turn's).
struct PromptAwaitPayload {
  std::string session_key;
  std::string message;
  std::optional<std::string> job_name;
  std::string working_directory;  // empty when absent
  std::optional<std::string> workspace_root;
  std::optional<std::pair<std::string, std::string>> model_override;  // (provider, model)
  std::optional<std::string> agent_type;
  std::optional<std::string> permission_mode;
  std::uint64_t timeout_secs = 3600;
  std::uint64_t idle_timeout_secs = 300;
};

// The payload, or the reply's error text:
//   "prompt-await: missing 'session_key'"
//   "prompt-await: session_key must start with 'cron/' (got "<key>")"
//   "prompt-await: missing 'message'"
//   "prompt-await: 'message' must not be empty"
std::expected<PromptAwaitPayload, std::string> parse_prompt_await_payload(
    const quorval::records::JsonValue& payload);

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
