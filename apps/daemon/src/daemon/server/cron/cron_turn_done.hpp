#pragma once

// What an awaited cron turn hands to the main loop when it ends: the
// one-shot reply of the waiting "prompt-await" command, the collaboration
// session, the agent backend's session of the turn and its outcome (the
// agent's error text, or the finished turn).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"
#include "runtime/turn_trace/trace.hpp"

namespace keshd::daemon::server::cron {

struct FinishedCronTurn {
  std::string text;  // the agent's reply; may be empty
  std::string turn_id;
  bool timed_out = false;  // the awaited turn ended by its time limit
  std::optional<runtime::turn_trace::TurnTrace> trace;
};

struct CronTurnDone {
  core::sync::OneshotSender<std::string> reply;  // the command's JSON reply text
  std::string session_id;
  std::string acp_session_id;
  std::expected<FinishedCronTurn, std::string> outcome;  // error: its display text
};

inline constexpr std::size_t kCronTurnDoneCapacity = 64;

inline std::pair<core::sync::Sender<CronTurnDone>, core::sync::Receiver<CronTurnDone>>
cron_turn_done_channel() {
  return core::sync::channel<CronTurnDone>(kCronTurnDoneCapacity);
}

}  // namespace keshd::daemon::server::cron
