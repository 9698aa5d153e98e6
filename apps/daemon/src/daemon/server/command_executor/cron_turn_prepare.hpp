#pragma once

// prepare_cron_turn: makes a "prompt-await" ready to run, inside the main
// loop (which owns the session cache, so nothing here locks it). In order:
//   1. reads the payload (parse_prompt_await_payload's refusals);
//   2. permission policy: the trimmed `permission_mode` ("ask"/"default"
//      ask, anything else or none full access);
//   3. the execution context of `workspace_root` and `working_directory`;
//   4. requires the daemon's team id ("daemon has no team_id; run `keshd
//      init` first");
//   5. reuses the key's (cloud session, agent session) pair, or makes it:
//      "no local agent runtime" while no runtime or agent host exists; the
//      key's prepared cloud session (taken) or a new one; the runtime
//      attachment "cron://<key>"; the agent seated on the job's workspace
//      (a failure only logged); the session binding;
//   6. records the job's message as the user prompt in the session (only
//      logged when it fails or the daemon has no session manager);
//   7. registers the run's reply token and builds the agent's prompt.
// Every failure is the error text of the command's reply.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backend/backend.hpp"
#include "cron/session_cache.hpp"
#include "daemon/collab/session_manager.hpp"
#include "daemon/server/command_executor/cron_prepare.hpp"
#include "daemon/server/command_executor/prompt_await.hpp"
#include "quorval/proto/kesh/agent_type.pb.hpp"
#include "quorval/records/json_value.hpp"
#include "runtime/execution_context.hpp"
#include "runtime/shared_manager.hpp"

namespace keshd::daemon::server::command_executor {

// (workspace root or none, working directory, policy) -> the context, or its error text.
using AssembleCronContext =
    std::function<boost::asio::awaitable<std::expected<runtime::ExecutionContext, std::string>>(
        std::optional<std::string> workspace_root, std::string working_directory,
        runtime::models::PermissionPolicy permission)>;

// (cloud session, workspace id, agent type, agent session): stored in the
// session bindings file; failures are not reported.
using UpsertCronBinding = std::function<void(std::string session_id, std::string workspace_id,
                                             kesh::AgentType agent_type, std::string acp_session_id)>;

struct CronTurnServices {
  keshd::cron::CronSessionCache& cache;
  // The configured team id; blank when the daemon has none.
  std::function<std::string()> team_id;
  CreateCronCloudSession create_cron_cloud_session;
  std::shared_ptr<runtime::SharedRuntimeManager> runtimes;
  AssembleCronContext assemble_execution_context;
  // Seats the agent and names the prompt's sender.
  std::shared_ptr<keshd::backend::Backend> backend;
  UpsertCronBinding upsert_session_binding;
  // The daemon's session manager; null while the daemon names no team.
  std::function<collab::SessionManager*()> session_manager;
  // The reply token of a binding key (registered with no session).
  std::function<std::string(std::string binding)> register_reply_token;
};

// "[SYSTEM] Reply token for this run: …" and the job's message.
std::string cron_turn_prompt(const std::string& token, const std::string& message);

boost::asio::awaitable<std::expected<PreparedCronTurn, std::string>> prepare_cron_turn(
    quorval::records::JsonValue payload, CronTurnServices& services);

}  // namespace keshd::daemon::server::command_executor
