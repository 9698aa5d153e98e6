#pragma once

// The main loop's handling of the control commands that are not about chat
// channels: LocalRpc, LiveIngest, SkillsManage, Knowledge, AppGitCredential,
// PromptAwait, CronPrepareSession, PrewarmWorkspace and AddWorkspace.
//
// handle_command carries out one such command and answers its reply.
// LocalRpc, LiveIngest, SkillsManage, CronPrepareSession, PrewarmWorkspace,
// AddWorkspace and the preparation of PromptAwait run in place: the loop
// serves nothing else while they await. Knowledge, AppGitCredential and the
// turn of a prepared PromptAwait are handed to work of their own with the
// reply, and handle_command returns at once. No failure ends the loop: each
// is answered on the command's reply; a reply whose requester is gone is
// dropped silently. Commands of any other variant are ignored here (the
// loop routes them elsewhere; is_executor_command tells which).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "backend/backend.hpp"
#include "daemon/server/command_executor/add_workspace.hpp"
#include "daemon/server/command_executor/cron_prepare.hpp"
#include "daemon/server/command_executor/live_ingest.hpp"
#include "daemon/server/command_executor/prompt_await.hpp"
#include "daemon/server/control_socket/sock_command.hpp"
#include "daemon/server/rpc/dispatch.hpp"
#include "daemon/server/skills_manage/skills_manage.hpp"

namespace keshd::daemon::server::command_executor {

struct CommandServices {
  // Where the tasks of AppGitCredential run.
  boost::asio::any_io_executor executor;
  // The server's cloud backend (AppGitCredential).
  std::shared_ptr<backend::Backend> backend;
  rpc::RpcDispatchServices rpc;
  LiveIngestServices live_ingest;
  skills_manage::SkillsManageServices skills;
  // Hands a "knowledge" request and its reply to a blocking worker; returns at once.
  std::function<void(quorval::records::JsonValue request, control_socket::TextReply reply)> spawn_knowledge;
  PrepareCronTurn prepare_cron_turn;
  StartPromptAwait start_prompt_await;
  CronPrepareServices cron;
  // kick_prewarm_for_workspace (worktree, workspace id).
  std::function<boost::asio::awaitable<void>(std::string worktree, std::string workspace_id)> kick_prewarm;
  AddWorkspaceServices workspaces;
};

// True for the nine variants above.
bool is_executor_command(const control_socket::SockCommand& command);

boost::asio::awaitable<void> handle_command(control_socket::SockCommand command, CommandServices& services);

}  // namespace keshd::daemon::server::command_executor
