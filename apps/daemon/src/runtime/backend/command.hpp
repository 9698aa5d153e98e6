#pragma once

// AcpCommand: what a runtime asks of its attached agent session. Every
// command of every session of every host goes into one bounded channel of 64
// commands, which the agent backend's single command loop consumes one
// command at a time. A send waits while 64 are queued and fails only when
// the loop has ended, giving the command back (the sender drops it, and with
// it any reply sender it carries).
//
// Two commands carry a one-shot reply, completed by the loop once it has
// handled them, before it takes the next command: Detach (nothing) and
// SetPermissionPolicy (the ids of the permission requests the change
// approved). A command without its reply sender is handled the same way; a
// command lost with the loop leaves its asker a closed reply slot. Empty
// optional texts count as absent.
//
// Not the wire message of the same name: this never leaves the process.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::runtime::backend {

inline constexpr std::size_t kCommandCapacity = 64;

using DetachDone = core::sync::OneshotSender<std::monostate>;
using ApprovedRequests = core::sync::OneshotSender<std::vector<std::string>>;

// Forget the session (routes, pending dialogs) and close it on its host.
struct Detach {
  std::string acp_session_id;
  std::optional<DetachDone> done;
};

// Start or steer a turn.
struct Prompt {
  std::string acp_session_id;
  std::string text;
  std::vector<std::string> attachments;
  // The actor the turn runs for, and the request its events answer; both
  // hold for this turn only.
  std::optional<std::string> requester_actor_id;
  std::optional<std::string> reply_to;
};

// Deny the session's pending requests, abort, and close the turn.
struct Cancel {
  std::string acp_session_id;
};

// Answer one pending permission request; option "always" asks for a
// permanent allow.
struct ResolvePermission {
  std::string request_id;
  std::optional<std::string> option;
  bool allow = false;
};

// Answer one pending question. `answers` is JSON text, normally an array.
struct AnswerQuestion {
  std::string request_id;
  std::string answers;
  std::string answered_by;
  bool rejected = false;
};

// Change the session's model ("<provider>/<model id>").
struct SetModel {
  std::string acp_session_id;
  std::string model_id;
};

// Set or clear the session's full access; setting it approves every pending
// permission request of the session, whose ids `done` receives.
struct SetPermissionPolicy {
  std::string acp_session_id;
  bool full_access = false;
  std::optional<ApprovedRequests> done;
};

using AcpCommand =
    std::variant<Detach, Prompt, Cancel, ResolvePermission, AnswerQuestion, SetModel, SetPermissionPolicy>;

using CommandSender = core::sync::Sender<AcpCommand>;
using CommandReceiver = core::sync::Receiver<AcpCommand>;

inline std::pair<CommandSender, CommandReceiver> command_channel() {
  return core::sync::channel<AcpCommand>(kCommandCapacity);
}

}  // namespace keshd::runtime::backend
