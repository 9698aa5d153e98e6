#pragma once

// ColdAttach: what the gateways' agent handle sends to the daemon's run loop
// over its bounded queue.
//   Resume  asks the loop to resume the runtime bound to a chat's cloud
//           session; the reply is the ACP session id of the resumed runtime,
//           none when nothing was resumed.
//   Record  tells the loop the ACP session of a freshly created gateway
//           session, so it stores the session binding; no reply.

#include <optional>
#include <string>
#include <variant>

#include "core/sync/channel.hpp"
#include "core/sync/oneshot.hpp"

namespace keshd::channels::agent_handle {

namespace cold_attach {
struct Resume {
  std::string cloud_session_id;
  std::string workspace_id;
  keshd::core::sync::OneshotSender<std::optional<std::string>> reply;
};

struct Record {
  std::string cloud_session_id;
  std::string workspace_id;
  std::string acp_session_id;
};
}  // namespace cold_attach

using ColdAttach = std::variant<cold_attach::Resume, cold_attach::Record>;

using ColdAttachSender = keshd::core::sync::Sender<ColdAttach>;

}  // namespace keshd::channels::agent_handle
