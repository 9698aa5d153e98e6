#pragma once

// ColdAttach: what a chat gateway's agent handle sends to the main loop over
// its bounded queue. An attach asks the loop to resume the runtime bound to
// the chat's session and answers the ACP session id of the attached runtime
// (none when nothing was resumed); a binding record asks the loop to store
// the session binding and needs no answer.

#include <optional>
#include <string>
#include <variant>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::daemon::server::runtime_lifecycle {

struct ColdAttachRequest {
  std::string cloud_session_id;
  std::string workspace_id;
  core::sync::OneshotSender<std::optional<std::string>> reply;
};

struct ColdAttachBinding {
  std::string cloud_session_id;
  std::string workspace_id;
  std::string acp_session_id;
};

using ColdAttach = std::variant<ColdAttachRequest, ColdAttachBinding>;

inline constexpr std::size_t kColdAttachCapacity = 16;

using ColdAttachSender = core::sync::Sender<ColdAttach>;
using ColdAttachReceiver = core::sync::Receiver<ColdAttach>;

}  // namespace keshd::daemon::server::runtime_lifecycle
