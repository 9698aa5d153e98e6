/*
 * Finds the sessions whose messages need an answer after the daemon was offline. The session list
 * is read page by page, then a bounded group of workers shares it through an atomic index, each
 * judging one session at a time. A session drops out on the first check that rules it out: cursor
 * lookup, running runtime, chat binding, messages, unanswered mention. Details looked up after
 * that only enrich the plan, and their failure does not discard it. Surviving plans come back in
 * list order.
 */
#include "daemon/server/offline_restart/planner.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string_view>
#include <utility>

#include "backend/records/sessions.hpp"
#include "core/log.hpp"
#include "daemon/runtime_cursor/cursor_rules.hpp"
#include "runtime/local_agent_type.hpp"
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
constexpr std::string_view kPlanLog = "plan_auto_restart_offline_sessions: ";

// One plan_since run shared by its workers: each takes the next candidate
// and writes its result into that candidate's slot, so the results keep the
// list order whatever order the workers finish in.
struct PlanRun {
  // Holds its own copy of the planner, so the workers depend on this shared run and not on the
  // object plan_since was called on.
  explicit PlanRun(OfflineRestartPlanner planner) : planner(std::move(planner)) {}

  OfflineRestartPlanner planner;
  std::vector<std::string> candidates;
  // Index of the next unclaimed candidate; it may run past the end of the list, once for each
  // worker that finds nothing left.
  std::atomic<std::size_t> next{0};
  // One slot per candidate; a slot stays empty when the session needs no runtime or its worker
  // threw.
  std::vector<std::optional<OfflineRestartPlan>> results;
};

// Never sent on: the receiver learns that every worker has ended when the
// last sender goes.
using DoneSender = core::sync::Sender<bool>;

// Owns a reference to the run and a sender, both released when the coroutine's frame goes, whether
// it returned or threw.
asio::awaitable<void> plan_worker(std::shared_ptr<PlanRun> run, DoneSender /*held until done*/) {
  for (;;) {
    // fetch_add gives each index to one worker. With 3 candidates and 2 workers, 0, 1 and 2 are
    // claimed for work, and the claims 3 and 4 end the workers.
    const std::size_t i = run->next.fetch_add(1);
    if (i >= run->candidates.size()) co_return;
    std::optional<OfflineRestartPlan> plan = co_await run->planner.plan_session(run->candidates[i]);
    run->results[i] = std::move(plan);
  }
}

// Completion handler of each worker: a null pointer means a normal end. Rethrowing is the way to
// get at the text; the handler catches everything, so a failed worker ends in a log line while the
// others carry on.
void log_worker_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    log::error(kLogTarget, "plan_auto_restart_offline_sessions: planning task failed", {{"e", error.what()}});
  } catch (...) {
    log::error(kLogTarget, "plan_auto_restart_offline_sessions: planning task failed");
  }
}

std::string log_text(std::string_view what) {
  return std::string(kPlanLog) + std::string(what);
}

}  // namespace

OfflineRestartPlanner::OfflineRestartPlanner(std::string actor_id, std::optional<std::string> team_id,
                                             std::shared_ptr<backend::Backend> backend,
                                             std::shared_ptr<runtime::SharedRuntimeManager> runtime_manager)
    : actor_id_(std::move(actor_id)),
      team_id_(std::move(team_id)),
      backend_(std::move(backend)),
      runtime_manager_(std::move(runtime_manager)) {}

// Follows the cursor from page to page, starting with none. A page that fails ends the listing but
// keeps the ids gathered so far, so a later failure still lets the earlier sessions be planned.
// Without a team id nothing is asked.
asio::awaitable<std::vector<std::string>> OfflineRestartPlanner::list_all_actor_session_ids() const {
  std::vector<std::string> ids;
  if (!team_id_ || team_id_->empty()) co_return ids;
  std::optional<std::string> cursor;
  for (;;) {
    // A view into `cursor`, which is not replaced until the request has been answered.
    std::optional<std::string_view> page_cursor;
    if (cursor) page_cursor = *cursor;
    backend::ActorSessionPage page;
    {
      std::expected<backend::ActorSessionPage, backend::BackendError> answer =
          co_await backend_->list_actor_session_ids(*team_id_, page_cursor, kSessionPageSize);
      if (!answer) {
        log::warn(kLogTarget, "list_all_actor_session_ids: Cloud session list failed",
                  {{"e", answer.error().message()}, {"team_id", *team_id_}});
        co_return ids;
      }
      page = std::move(*answer);
    }
    for (backend::ActorSessionRef& row : page.first)
      ids.push_back(std::move(row.session_id));
    // An absent and an empty next cursor both mean the last page; following an empty one could
    // start the list over.
    if (!page.second || page.second->empty()) co_return ids;
    cursor = std::move(page.second);
  }
}

asio::awaitable<std::vector<OfflineRestartPlan>> OfflineRestartPlanner::plan_since() const {
  std::vector<std::string> candidates = co_await list_all_actor_session_ids();
  if (candidates.empty()) co_return std::vector<OfflineRestartPlan>{};
  log::info(kLogTarget, log_text("scanning Cloud regular sessions for offline messages"),
            {{"count", std::to_string(candidates.size())}, {"incremental", "false"}});

  auto run = std::make_shared<PlanRun>(*this);
  run->candidates = std::move(candidates);
  // Sized before a worker starts, so the vector does not reallocate while workers write, and each
  // write goes to a different element.
  run->results.resize(run->candidates.size());
  // No more workers than candidates: with 2 sessions at most 2 start, whatever the limit.
  const std::size_t workers = std::min(kMaxPlansInFlight, run->candidates.size());
  auto [done, all_done] = core::sync::channel<bool>(1);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i)
    asio::co_spawn(executor, plan_worker(run, done), log_worker_failure);
  // Drops this coroutine's own sender. Kept alive, it would hold the channel open, and the receive
  // below would wait forever since nothing is ever sent.
  done = DoneSender();
  co_await all_done.receive();  // none once every worker has ended

  std::vector<OfflineRestartPlan> plans;
  for (std::optional<OfflineRestartPlan>& result : run->results)
    if (result) plans.push_back(std::move(*result));
  co_return plans;
}

// Holds the lock just long enough to look up the session; a lost lock counts as running, which
// makes plan_session stop.
asio::awaitable<bool> OfflineRestartPlanner::has_runtime(const std::string& session_id) const {
  std::optional<runtime::SharedRuntimeManager::Locked> locked = co_await runtime_manager_->lock();
  if (!locked) co_return true;  // cancelled: plan nothing
  co_return !(*locked)->runtime_ids_for_session(session_id).empty();
}

// A failed lookup answers false, so a backend error leads to a possible restart rather than a
// silently skipped session.
asio::awaitable<bool> OfflineRestartPlanner::is_chat_bound(const std::string& session_id) const {
  if (session_id.empty()) co_return false;
  std::expected<std::optional<std::string>, backend::BackendError> binding =
      co_await backend_->get_session_binding(session_id);
  if (!binding) {
    log::warn(kLogTarget, "session gateway binding lookup failed; treating it as not chat-bound",
              {{"session_id", session_id}, {"error", binding.error().message()}});
    co_return false;
  }
  co_return binding->has_value();
}

// None covers both "nothing to do" and a failed required lookup; the log tells them apart. The
// session id is taken by value, so it stays valid across the awaits.
asio::awaitable<std::optional<OfflineRestartPlan>> OfflineRestartPlanner::plan_session(
    std::string session_id) const {
  std::expected<std::optional<std::string>, backend::BackendError> cursor =
      co_await backend_->fetch_session_cursor(session_id, actor_id_);
  if (!cursor) {
    log::warn(kLogTarget, log_text("fetch_session_cursor failed"),
              {{"e", cursor.error().message()}, {"session_id", session_id}});
    co_return std::nullopt;
  }

  const bool running = co_await has_runtime(session_id);
  if (running) co_return std::nullopt;

  const bool bound = co_await is_chat_bound(session_id);
  if (bound) {
    log::info(kLogTarget, log_text("skipping chat-bound session; its gateway answers it"),
              {{"session_id", session_id}});
    co_return std::nullopt;
  }

  // Two layers remain once the lookup succeeded: no stored cursor, or an empty one. Both leave
  // `after` unset; otherwise it views the string inside `cursor`, which outlives the request.
  std::optional<std::string_view> after;
  if (*cursor && !(*cursor)->empty()) after = **cursor;
  std::expected<std::vector<backend::records::StoredMessage>, backend::BackendError> messages =
      co_await backend_->messages_after_cursor(session_id, after);
  if (!messages) {
    log::warn(kLogTarget, log_text("messages_after_cursor failed"),
              {{"e", messages.error().message()}, {"session_id", session_id}});
    co_return std::nullopt;
  }
  // Unread messages alone are not enough: without an unanswered mention of this agent the session
  // gets no plan.
  if (!runtime_cursor::last_unanswered_mention(*messages, actor_id_)) co_return std::nullopt;

  OfflineRestartPlan plan;
  plan.session_id = session_id;
  // Counts what others sent: of 5 messages after the cursor, 2 of them from this agent, 3 are
  // unread.
  for (const backend::records::StoredMessage& message : *messages)
    if (message.sender_actor_id != actor_id_) ++plan.unread;
  // The session is not asked for its agent type; UNKNOWN goes to the local resolver, whose answer
  // replaces the plan's default.
  plan.backend = runtime::resolve_local_agent_type(kesh::AgentType::AGENT_TYPE_UNKNOWN);

  std::expected<std::optional<std::string>, backend::BackendError> workspace =
      co_await backend_->fetch_session_workspace(session_id, actor_id_);
  if (workspace && *workspace) plan.workspace_id = std::move(**workspace);

  std::expected<backend::records::BackendSessionAndParticipants, backend::BackendError> session =
      co_await backend_->fetch_session_with_participants(session_id);
  // A failed lookup is logged and the plan goes out without a fork origin; a session that is no
  // thread fork leaves it unset too.
  if (!session) {
    log::warn(kLogTarget, log_text("fetch_session_with_participants failed"),
              {{"e", session.error().message()}, {"session_id", session_id}});
  } else if (std::optional<backend::records::ThreadFork> fork =
                 backend::records::thread_fork_from(session->session)) {
    plan.fork = std::pair(std::move(fork->parent_session_id), std::move(fork->root_message_id));
  }
  co_return plan;
}

}  // namespace keshd::daemon::server::offline_restart

#pragma GCC diagnostic pop
