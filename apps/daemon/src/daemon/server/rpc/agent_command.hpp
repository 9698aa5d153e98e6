#pragma once

// handle_agent_command: carries out one agent command (a
// RuntimeCommandEnvelope from a client of the team) for the runtime its
// caller resolved it to, the agent id. Nothing is answered to the caller:
// the outcomes are changes in the runtime manager and the permission
// manager, session events and log lines.
//
// - Only StartAgent and StopAgent need the sender to be an admin of this
//   daemon's agent, asked of the cloud; every other command runs for any
//   sender without a cloud call. A refused command is logged and nothing is
//   published.
// - GrantPermission and DenyPermission settle the request id once (a second
//   answer, or a blank id, does nothing), then answer the runtime and
//   publish PermissionResolved, granted only when the runtime took a grant.
// - AnswerQuestion settles the id once too ("question already answered;
//   ignoring" after that); when the runtime cannot take the answer the id is
//   given back and the pending question dropped, so a later answer is tried
//   again. Answers publish no event.
// - StartAgent runs the runtime start for the requested session and only
//   logs its outcome; StopAgent stops the runtime and publishes it detached
//   (an unknown runtime: nothing).
// - SendPrompt goes to the runtime unless it is busy (PromptRejected "agent
//   is busy"), switching the model first when another one is asked for; a
//   session without a runtime is first resumed from its stored binding
//   (strict: a failed resume rejects the prompt with the start error). The
//   outcome is published as PromptAccepted or PromptRejected.
// - Cancel and the history requests are not carried out here yet; they are
//   logged at debug level and dropped.
//
// The runtime manager's lock is held only across the one call into it,
// never across the cloud check, a start or a publication. Runs on the main
// loop's task, like the permission manager it changes.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "daemon/collab/permission_manager.hpp"
#include "daemon/server/runtime_lifecycle/apply_start_runtime.hpp"
#include "daemon/server/runtime_lifecycle/binding_attach.hpp"
#include "daemon/server/runtime_lifecycle/sender_roles.hpp"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/kesh/runtime_command.pb.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::rpc {

// What the commands ask of the rest of the daemon.
struct AgentCommandNeighbours {
  // The sender's role towards this daemon's agent; never fails.
  std::function<boost::asio::awaitable<runtime_lifecycle::Role>(std::string sender_actor_id)> resolve_role;
  std::function<boost::asio::awaitable<runtime_lifecycle::StartRuntimeResult>(
      runtime_lifecycle::StartRuntimeArgs)>
      apply_start_runtime;
  std::function<boost::asio::awaitable<void>(std::string runtime_id, kesh::SessionEvent event)>
      publish_session_event;
  std::function<boost::asio::awaitable<void>(std::string runtime_id)> publish_runtime_detached;
  std::function<boost::asio::awaitable<void>(std::string runtime_id)> publish_runtime_state_by_id;
  // The resume of a session that has no runtime: the daemon agent's
  // workspace in the session (asked of the cloud), else the workspace of the
  // session's one stored binding, then the binding attach.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id)>
      resolve_collab_workspace_id;
  std::function<std::optional<std::string>(std::string session_id, kesh::AgentType agent_type)>
      resolve_binding_workspace_for_cold_attach;
  std::function<boost::asio::awaitable<runtime_lifecycle::AttachResult>(runtime_lifecycle::AttachRequest)>
      attach_collab_from_binding;
};

class AgentCommands {
 public:
  // `runtimes` and `permissions` must outlive this value.
  AgentCommands(runtime::SharedRuntimeManager& runtimes, collab::PermissionManager& permissions,
                AgentCommandNeighbours neighbours);

  boost::asio::awaitable<void> handle_agent_command(kesh::RuntimeCommandEnvelope envelope,
                                                    std::string agent_id);

  // What every command's log lines name of its envelope.
  struct Origin {
    std::string agent_id;
    std::string peer_id;
    std::string command_id;
    std::string sender;
    std::string reply_actor;
  };

 private:
  boost::asio::awaitable<void> send_prompt(const Origin& origin, kesh::AcpSendPrompt prompt);
  // False when the prompt was rejected because the resume failed.
  boost::asio::awaitable<bool> resume_for_prompt(const Origin& origin);
  boost::asio::awaitable<void> reject_prompt(const Origin& origin, std::string reason);
  boost::asio::awaitable<void> grant_permission(const Origin& origin, kesh::AcpGrantPermission grant);
  boost::asio::awaitable<void> deny_permission(const Origin& origin, kesh::AcpDenyPermission deny);
  boost::asio::awaitable<void> answer_question(const Origin& origin, kesh::AcpAnswerQuestion answer);
  boost::asio::awaitable<void> start_agent(const Origin& origin, kesh::AcpStartAgent start);
  boost::asio::awaitable<void> stop_agent(const Origin& origin);

  runtime::SharedRuntimeManager& runtimes_;
  collab::PermissionManager& permissions_;
  AgentCommandNeighbours neighbours_;
};

}  // namespace keshd::daemon::server::rpc
