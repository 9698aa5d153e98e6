// Models and model catalogs: changing and remembering a runtime's model,
// the device model catalog, and asking the agent backend which models a
// workspace offers.

#include "runtime/manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/sync/oneshot.hpp"
#include "core/text.hpp"
#include "quorval/async/race.hpp"
#include "runtime/models/catalog_rules.hpp"
#include "runtime/models/participant_model.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::runtime {
namespace {

namespace asio = boost::asio;
using Models = std::vector<kesh::ModelInfo>;
using Probed = std::expected<Models, KeshError>;

constexpr std::string_view kLogTarget = "keshd::runtime::manager";
// Hands the timer's error back as a value, so a wait that is cancelled because the probe finished
// first does not throw.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The backend's models under the context's exact environment, asked under
// the backend's lock.
asio::awaitable<Probed> ask_backend(std::shared_ptr<backend::SharedAgentBackend> shared,
                                    ExecutionContext context) {
  auto locked = co_await shared->lock();
  // Only a cancelled wait gets no lock; its caller has stopped listening.
  if (!locked) co_return std::unexpected(KeshError::agent("agent backend lock wait cancelled"));
  // The fingerprint is computed from the same map that is passed on, and before that map is moved
  // away, so the two describe the same environment.
  quorval::runtime_env::EnvMap env = std::move(context.spawn_env.snapshot.bindings);
  std::string fingerprint = quorval::runtime_env::resolved_env::fingerprint_bindings(env);
  // The call is made outside the co_await: GCC 12 mishandles temporaries
  // built inside a co_await expression.
  asio::awaitable<Probed> call = (*locked)->model_catalog_for_context(
      std::move(context.worktree), std::move(context.isolation), std::move(fingerprint), std::move(env));
  // The lock stays in this frame until the answer is there, so other users of the backend, such as
  // the prewarm calls, wait for the whole catalog request.
  co_return co_await std::move(call);
}

// Runs ask_backend until `limit` has passed, then cancels it, and hands an
// answer that came in time to `reply`. Detached from the asker, so a backend
// that does not honour cancellation keeps only this task waiting.
asio::awaitable<void> bounded_probe(std::shared_ptr<backend::SharedAgentBackend> shared,
                                    ExecutionContext context, std::chrono::milliseconds limit,
                                    core::sync::OneshotSender<Probed> reply) {
  // The clock starts before ask_backend does, so time spent waiting for the backend lock counts
  // against the limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  asio::awaitable<Probed> ask = ask_backend(std::move(shared), std::move(context));
  auto raced = co_await quorval::async::race(std::move(ask), timer.async_wait(kUseTuple));
  // Index 0 is the ask, the first argument of race. If the timer came first, reply is destroyed
  // unsent when this frame ends. A backend error that arrives in time is sent like any other
  // answer.
  if (raced.index() == 0) reply.send(std::move(std::get<0>(raced)));
}

}  // namespace

// Success means that the channel took the command, not that the agent has switched. The recorded
// model is left alone here; set_current_model updates it.
boost::asio::awaitable<std::expected<void, KeshError>> RuntimeManager::send_set_model(std::string runtime_id,
                                                                                      std::string model) {
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (handle == nullptr) co_return std::unexpected(KeshError::agent("agent " + runtime_id + " not found"));
  if (!handle->commands) co_return std::unexpected(KeshError::agent("no ACP command channel"));
  // The copy lets the send go on should the handle be removed while this coroutine is suspended.
  const backend::CommandSender sender = *handle->commands;
  backend::AcpCommand command = backend::SetModel{handle->acp_session_id, std::move(model)};
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(KeshError::agent("ACP command channel closed"));
  co_return std::expected<void, KeshError>{};
}

// The local record is updated on each call, but the participant's model is persisted only on a
// change and when a cloud backend, a session and an owner are there. Skipping that step does not
// undo the local record.
void RuntimeManager::set_current_model(const boost::asio::any_io_executor& executor,
                                       std::string_view runtime_id, std::string_view model) {
  // Must be read before insert_or_assign overwrites it, or no change would ever be seen. The
  // comparison uses the untrimmed text: going from "m1" to " m1" counts as a change, although "m1"
  // is what gets persisted.
  const std::optional<std::string> recorded = agent_state_.model(runtime_id);
  const bool changed = !recorded || *recorded != model;
  agent_state_.models.insert_or_assign(std::string(runtime_id), std::string(model));
  if (!changed || !cloud_backend_) return;
  const RuntimeHandle* handle = get_handle(runtime_id);
  if (handle == nullptr) return;
  const std::string_view session_id = text::trim(handle->session_id);
  const std::string_view actor_id = text::trim(handle->owner_actor_id);
  const std::string_view trimmed_model = text::trim(model);
  if (session_id.empty() || actor_id.empty() || trimmed_model.empty()) return;
  // The trimmed values are views into the handle and the argument, so the persisting work is given
  // its own strings.
  models::spawn_persist_participant_model(executor, cloud_backend_, std::string(session_id),
                                          std::string(actor_id), std::string(trimmed_model));
}

// Merges the lists of all worktrees recorded for the current backend type into one without
// duplicate ids. Lists [a, b] and [b, c], met in that order, give a, b, c, with b's details taken
// from the first list.
std::vector<kesh::ModelInfo> RuntimeManager::catalog_models() const {
  Models out;
  auto workspaces = model_catalog_.by_backend.find(local_backend_type());
  if (workspaces == model_catalog_.by_backend.end()) return out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [worktree, list] : workspaces->second) {
    for (const auto& model : list)
      if (seen.insert(model.id).second) out.push_back(model.to_info());
  }
  return out;
}

// The file is written only when record returns true. A failed save is logged and not reported to
// the caller, and the catalog in memory is not rolled back.
void RuntimeManager::record_catalog(std::string_view worktree, std::span<const kesh::ModelInfo> models) {
  if (!model_catalog_.record(local_backend_type(), worktree, models)) return;
  if (auto saved = model_catalog_.save(model_catalog_path_); !saved)
    log::warn(kLogTarget, "failed to persist model catalog", {{"error", saved.error().message()}});
}

// Has no time limit of its own, unlike probe_default_workspace_catalog_with_timeout, and uses this
// manager again after the wait, so the manager must outlive the call.
boost::asio::awaitable<std::expected<std::vector<kesh::ModelInfo>, KeshError>>
RuntimeManager::probe_catalog_models_with_context(ExecutionContext context) {
  // Both values are read now because the context is moved into ask_backend below.
  const bool team = models::team_catalog_requested(context.spawn_env.snapshot.bindings);
  const std::string worktree = text::path_text(context.worktree);
  asio::awaitable<Probed> ask = ask_backend(backend_, std::move(context));
  Probed answer = co_await std::move(ask);
  if (!answer) co_return answer;
  // This decides only what is recorded: an answer judged unusable is still returned to the caller
  // as it came.
  if (models::catalog_probe_is_usable(team, *answer)) {
    record_catalog(worktree, *answer);
  } else if (team) {
    log::warn(kLogTarget, "catalog probe omitted team models; leaving the persisted catalog unchanged",
              {{"worktree", worktree}, {"model_count", std::to_string(answer->size())}});
  }
  co_return answer;
}

// Works through the manager passed in and holds its lock only for two short steps, reading the
// fallback and recording the result. Other work can take the manager lock while the backend is
// being asked, which may last up to the limit.
boost::asio::awaitable<std::vector<kesh::ModelInfo>>
RuntimeManager::probe_default_workspace_catalog_with_timeout(core::sync::AsyncLock manager_lock,
                                                             RuntimeManager& manager,
                                                             ExecutionContext context,
                                                             std::chrono::milliseconds limit) {
  const std::string worktree = text::path_text(context.worktree);
  Models persisted;
  std::shared_ptr<backend::SharedAgentBackend> shared;
  {
    auto guard = co_await manager_lock.lock();
    // Nothing has been read yet at this point, so the list returned is empty.
    if (!guard) co_return persisted;
    // The fallback is read up front, so the failure paths below need no second lock. The shared
    // pointer keeps the backend alive for the detached probe, whatever happens to the manager
    // meanwhile.
    persisted = manager.model_catalog_.models_for_or_any(manager.local_backend_type(), worktree);
    shared = manager.backend_;
  }

  auto [reply, answer] = core::sync::oneshot<Probed>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // An exception in the probe ends up in this handler and is only logged. The asker then finds the
  // reply closed and returns the persisted list.
  asio::co_spawn(executor, bounded_probe(std::move(shared), std::move(context), limit, std::move(reply)),
                 [](const std::exception_ptr& failure) {
                   if (failure) log::error(kLogTarget, "default workspace catalog probe task failed");
                 });
  // The probe gives up at the limit too; its dropped reply reads as closed.
  auto probed = co_await answer.receive_for(limit);
  // The outer result tells whether a reply came at all; a closed reply takes this path as well as
  // a timeout. With a limit of 5000 ms, an answer ready after 5200 ms is not used.
  if (!probed) {
    log::warn(kLogTarget, "default workspace catalog probe timed out; publishing persisted list",
              {{"worktree", worktree}, {"timeout_ms", std::to_string(limit.count())}});
    co_return persisted;
  }
  // The inner result is the backend's own: it replied in time, but with an error.
  if (!*probed) {
    log::warn(kLogTarget, "default workspace catalog probe failed; publishing persisted list",
              {{"worktree", worktree}, {"error", probed->error().message()}});
    co_return persisted;
  }
  Models live = std::move(**probed);
  // An empty list counts as no answer, so it neither replaces the persisted catalog nor reaches
  // the caller.
  if (live.empty()) co_return persisted;
  {
    // If the lock is not granted, the live list is still returned, just not recorded.
    auto guard = co_await manager_lock.lock();
    if (guard) manager.record_catalog(worktree, live);
  }
  co_return live;
}

// Takes the same lock as the catalog requests, so it may wait behind one. When the lock is not
// granted it returns without an error, and the caller is not told that nothing was warmed.
boost::asio::awaitable<void> RuntimeManager::prewarm_agent_backend() {
  if (shut_down_for_exit_) co_return;
  auto locked = co_await backend_->lock();
  if (!locked) co_return;
  co_await (*locked)->prewarm();
}

boost::asio::awaitable<void> RuntimeManager::prewarm_agent_backend_for_workspace(
    std::string domain, quorval::runtime_env::EnvMap env, bool force_env_override,
    std::filesystem::path worktree) {
  if (shut_down_for_exit_) co_return;
  // Computed in its own statement because env is moved into the call below, where the order of
  // evaluating the arguments is not fixed.
  std::string fingerprint = quorval::runtime_env::resolved_env::fingerprint_bindings(env);
  auto locked = co_await backend_->lock();
  if (!locked) co_return;
  asio::awaitable<void> prewarm =
      (*locked)->prewarm_workspace(IsolationDomainKey::workspace(std::move(domain)), std::move(fingerprint),
                                   std::move(env), force_env_override, std::move(worktree));
  // The call starts running only here, while locked still holds the backend for it.
  co_await std::move(prewarm);
}

}  // namespace keshd::runtime

#pragma GCC diagnostic pop
