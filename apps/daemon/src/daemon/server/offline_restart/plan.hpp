#pragma once

// One restart plan of the offline-message scan: a session that holds a
// mention of this daemon's agent that the agent has not answered, with what
// the main loop needs to start a runtime for it. The plans travel from the
// scan task to the main loop through a bounded queue of 16; the scan holds
// the only sender and waits while the queue is full.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "core/sync/channel.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"

namespace keshd::daemon::server::offline_restart {

struct OfflineRestartPlan {
  std::string session_id;
  // The workspace the cloud records for the agent in the session; empty
  // when none is recorded or the lookup failed.
  std::string workspace_id;
  // The agent type to start.
  kesh::AgentType backend = kesh::AgentType::AGENT_TYPE_PI;
  // Messages after the agent's stored cursor not sent by the agent.
  std::size_t unread = 0;
  // (parent session id, root message id) of a thread fork.
  std::optional<std::pair<std::string, std::string>> fork;

  bool operator==(const OfflineRestartPlan&) const = default;
};

inline constexpr std::size_t kPlanQueueCapacity = 16;

using OfflineRestartPlanSender = core::sync::Sender<OfflineRestartPlan>;
using OfflineRestartPlanReceiver = core::sync::Receiver<OfflineRestartPlan>;

// The plan queue, made once by the start-up.
inline std::pair<OfflineRestartPlanSender, OfflineRestartPlanReceiver> offline_restart_plan_queue() {
  return core::sync::channel<OfflineRestartPlan>(kPlanQueueCapacity);
}

}  // namespace keshd::daemon::server::offline_restart
