#pragma once

// The main loop's arm for a finished cron turn: it records a non-empty
// reply as the agent's message in the collaboration session (and with the
// cloud), starts the upload of the turn's trace once the cloud stored the
// reply, and answers the waiting command with one compact JSON text, keys
// in this order:
//   finished: {"ok":true,"result":{"text":…,"session_id":…,"timed_out":…}}
//   error:    {"ok":true,"result":{"session_id":…,"agent_error":…}}
// The command succeeded either way; an agent failure is told inside result.
// Nothing is recorded for an error or an empty reply; without a session
// manager (no team) only a warning is logged. A reply whose requester is
// gone is dropped.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/server/cron/cron_turn_done.hpp"
#include "runtime/shared_manager.hpp"
#include "runtime/turn_trace/upload.hpp"

namespace keshd::daemon::server::cron {

// An agent reply to record in a session, with what the runtime knows of it.
struct CronAgentMessage {
  std::string session_id;
  std::string sender_actor_id;  // the daemon's actor
  std::string text;
  std::string agent_id;  // empty when no runtime holds the turn's agent session
  std::string model;
  std::string turn_id;
  std::uint64_t sequence = 0;
  std::optional<std::string> reply_to_id;  // copied from the agent's runtime handle
};

// Records the message in the session and with the cloud: the stored
// message's id, or none when the cloud store failed.
using EmitAgentMessage = std::function<boost::asio::awaitable<std::optional<std::string>>(CronAgentMessage)>;

// Starts the upload of a trace for the stored reply it names; returns at once.
using StartTraceUpload =
    std::function<void(runtime::turn_trace::TurnTrace trace, runtime::turn_trace::TraceTarget target)>;

struct FinalizeServices {
  runtime::SharedRuntimeManager& runtimes;
  std::string actor_id;
  // The session manager's emit_agent_message; none without a session manager
  // or while it cannot record agent messages.
  std::optional<EmitAgentMessage> emit_agent_message;
  StartTraceUpload spawn_trace_upload;
  // Whether the server has a session manager now (none when the daemon names
  // no team); asked per reply, since a team change rebuilds it.
  std::function<bool()> has_session_manager;
};

// spawn_trace_upload on `executor` with the cloud `backend`.
StartTraceUpload trace_uploader(boost::asio::any_io_executor executor,
                                std::shared_ptr<keshd::backend::Backend> backend);

// The two reply texts.
std::string finished_turn_reply(const std::string& text, const std::string& session_id, bool timed_out);
std::string agent_error_reply(const std::string& session_id, const std::string& agent_error);

boost::asio::awaitable<void> finalize_cron_turn(CronTurnDone done, const FinalizeServices& services);

}  // namespace keshd::daemon::server::cron
