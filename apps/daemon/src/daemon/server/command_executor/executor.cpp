/*
 * Routes a control command to the service that carries it out. handle_command finds the variant's
 * active alternative and moves it into the matching run overload, which calls its service and then
 * either sends the reply itself or passes the reply on with the work. is_executor_command answers
 * from a separate list of types, so that list, the overloads and the chain in handle_command have
 * to change together.
 */
#include "daemon/server/command_executor/executor.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "daemon/server/app_git_credential/app_git_credential.hpp"
#include "daemon/server/command_executor/local_rpc.hpp"
#include "daemon/server/command_executor/reply.hpp"

namespace keshd::daemon::server::command_executor {

namespace asio = boost::asio;
namespace command = control_socket::command;

namespace {

// Folds over the candidates with a logical or; an empty candidate list gives false.
template <class T, class... Ts>
constexpr bool is_one_of = (std::is_same_v<T, Ts> || ...);

// A type named here but not handled in handle_command would be claimed by is_executor_command and
// then end without an answer.
template <class T>
constexpr bool is_executor_variant =
    is_one_of<T, command::LocalRpc, command::LiveIngest, command::SkillsManage, command::Knowledge,
              command::AppGitCredential, command::PromptAwait, command::CronPrepareSession,
              command::PrewarmWorkspace, command::AddWorkspace>;

// The request is moved out alone; the reply is a separate member and stays usable after the await.
asio::awaitable<void> run(command::LocalRpc local, CommandServices& services) {
  auto answer = co_await handle_local_rpc(std::move(local.request), services.rpc);
  local.reply.send(std::move(answer));
}

asio::awaitable<void> run(command::LiveIngest ingest, CommandServices& services) {
  auto answer = co_await ingest_session_live(std::move(ingest.session_id), std::move(ingest.payload),
                                             services.live_ingest);
  ingest.reply.send(std::move(answer));
}

asio::awaitable<void> run(command::SkillsManage skills, CommandServices& services) {
  auto answer = co_await skills_manage::handle_skills_manage(skills.request, services.skills);
  skills.reply.send(std::move(answer));
}

// Request and reply leave together, so nothing may be sent on the reply here. There is no await,
// and the co_return is what makes this a coroutine like the other overloads.
asio::awaitable<void> run(command::Knowledge knowledge, CommandServices& services) {
  services.spawn_knowledge(std::move(knowledge.request), std::move(knowledge.reply));
  co_return;
}

asio::awaitable<void> run(command::AppGitCredential credential, CommandServices& services) {
  app_git_credential::handle_app_git_credential(services.executor, services.backend,
                                                std::move(credential.request), std::move(credential.reply));
  co_return;
}

// The reply takes one of two paths: a failed preparation is answered here, a prepared turn takes
// the reply along. The early co_return keeps an error from reaching start_prompt_await.
asio::awaitable<void> run(command::PromptAwait prompt, CommandServices& services) {
  auto prepared = co_await services.prepare_cron_turn(std::move(prompt.request));
  if (!prepared) {
    prompt.reply.send(error_reply(prepared.error()));
    co_return;
  }
  services.start_prompt_await(std::move(*prepared), std::move(prompt.reply));
}

asio::awaitable<void> run(command::CronPrepareSession prepare, CommandServices& services) {
  auto answer = co_await handle_cron_prepare_session(prepare.request, services.cron);
  prepare.reply.send(std::move(answer));
}

// Sends no reply; the command is finished when the prewarm call returns.
asio::awaitable<void> run(command::PrewarmWorkspace prewarm, CommandServices& services) {
  co_await services.kick_prewarm(std::move(prewarm.workspace_path), std::move(prewarm.workspace_id));
}

asio::awaitable<void> run(command::AddWorkspace add, CommandServices& services) {
  auto answer = co_await handle_add_workspace_sock(std::move(add.path), services.workspaces);
  add.reply.send(std::move(answer));
}

}  // namespace

// decltype(arm) is a const reference, which would equal none of the listed types, so it is decayed
// first.
bool is_executor_command(const control_socket::SockCommand& command) {
  return std::visit([](const auto& arm) { return is_executor_variant<std::decay_t<decltype(arm)>>; },
                    command);
}

// The command is taken by value so that it lives in the coroutine frame, while the services are
// only referenced and must outlive the await. Each match ends with co_return, so a moved-from
// command is not examined again.
asio::awaitable<void> handle_command(control_socket::SockCommand command, CommandServices& services) {
  // One arm at a time: take the command out of the variant by its index.
  if (auto* local = std::get_if<command::LocalRpc>(&command))
    co_return co_await run(std::move(*local), services);
  if (auto* ingest = std::get_if<command::LiveIngest>(&command)) {
    co_return co_await run(std::move(*ingest), services);
  }
  if (auto* skills = std::get_if<command::SkillsManage>(&command)) {
    co_return co_await run(std::move(*skills), services);
  }
  if (auto* knowledge = std::get_if<command::Knowledge>(&command)) {
    co_return co_await run(std::move(*knowledge), services);
  }
  if (auto* credential = std::get_if<command::AppGitCredential>(&command)) {
    co_return co_await run(std::move(*credential), services);
  }
  if (auto* prompt = std::get_if<command::PromptAwait>(&command)) {
    co_return co_await run(std::move(*prompt), services);
  }
  if (auto* prepare = std::get_if<command::CronPrepareSession>(&command)) {
    co_return co_await run(std::move(*prepare), services);
  }
  if (auto* prewarm = std::get_if<command::PrewarmWorkspace>(&command)) {
    co_return co_await run(std::move(*prewarm), services);
  }
  if (auto* add = std::get_if<command::AddWorkspace>(&command))
    co_return co_await run(std::move(*add), services);
}

}  // namespace keshd::daemon::server::command_executor
