/*
 * Turns one restart plan into a runtime start. It checks under the manager's lock whether the
 * session is already served, releases the lock, then builds the arguments and hands them with the
 * dependencies to the common start routine. Each outcome ends in the log, and the caller gets no
 * result back.
 */
#include "daemon/server/offline_restart/apply.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "runtime/manager.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::offline_restart {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "keshd::daemon::server::offline_restart";

// A value without a short name is logged as its number, so an unknown type still shows up in the
// log.
std::string type_name(kesh::AgentType value) {
  std::optional<std::string_view> name = kesh::short_name(value);
  return name ? std::string(*name) : std::to_string(static_cast<std::int32_t>(value));
}

}  // namespace

runtime_lifecycle::StartRuntimeArgs start_args_for(const OfflineRestartPlan& plan) {
  runtime_lifecycle::StartRuntimeArgs args;
  args.fork = plan.fork;
  args.workspace_id = plan.workspace_id;
  args.session_id = plan.session_id;
  args.agent_type = plan.backend;
  args.reset_backend_binding = false;
  args.remember_permission = false;
  return args;
}

// Plan and dependencies are taken by value, so they live in the coroutine's frame across the
// awaits.
asio::awaitable<void> apply_offline_restart(OfflineRestartPlan plan,
                                            runtime_lifecycle::StartRuntimeDeps start) {
  // Only this answer leaves the block below; the lock ends with the block, before the start needs
  // it. A runtime could still appear in that gap, which leaves the choice between reuse and spawn
  // to apply_start_runtime.
  bool running = false;
  {
    std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await start.manager.lock();
    if (!locked) co_return;  // cancelled with the loop
    running = !(*locked)->runtime_ids_for_session(plan.session_id).empty();
  }
  if (running) {
    log::info(kLogTarget, "auto_restart_offline_sessions: runtime already running; skipping",
              {{"session_id", plan.session_id}});
    co_return;
  }

  log::info(kLogTarget, "auto_restart_offline_sessions: spawning runtime to drain offline messages",
            {{"session_id", plan.session_id},
             {"workspace_id", plan.workspace_id},
             {"backend", type_name(plan.backend)},
             {"unread", std::to_string(plan.unread)}});
  // Copies what it needs, so `plan` stays intact for the log lines after the start.
  runtime_lifecycle::StartRuntimeArgs args = start_args_for(plan);
  runtime_lifecycle::StartRuntimeResult result =
      co_await runtime_lifecycle::apply_start_runtime(std::move(start), std::move(args));
  // The warning carries both the message and the phase, which shows how far the start got.
  if (!result) {
    log::warn(kLogTarget, "auto_restart_offline_sessions: apply_start_runtime failed",
              {{"session_id", plan.session_id},
               {"error", result.error().message},
               {"stage", result.error().phase}});
    co_return;
  }
  log::info(kLogTarget, "auto_restart_offline_sessions: runtime spawned, catchup_runtime engaged",
            {{"session_id", plan.session_id}, {"runtime_id", result->runtime_id}});
}

}  // namespace keshd::daemon::server::offline_restart

#pragma GCC diagnostic pop
