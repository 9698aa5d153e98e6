/*
 * Closes requests that nobody answered in time and applies the answers that come from a chat. Both
 * paths go through the same gate: try_resolve_permission claims the request id in the shared
 * permission manager, and the runtime is called only after a successful claim, so a request
 * settled by one path is skipped by the other. After the runtime call come the log line and the
 * session output. Permissions and questions differ on failure: a permission keeps its claim and is
 * still announced, while a question gives its claim back.
 */
#include "daemon/server/permission_sweep/sweep.hpp"

#include <utility>
#include <variant>

#include "core/log.hpp"
#include "daemon/server/permission_sweep/notice_text.hpp"

// GCC 12 inlines Asio's frame allocation into the coroutines below and then
// reports its matching aligned delete as a mismatch; the pair is Asio's own
// and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::daemon::server::permission_sweep {
namespace {

constexpr std::string_view kLogTarget = "keshd::daemon::server::permission_sweep";

// How a timed-out question is dismissed in its runtime.
constexpr std::string_view kNoAnswers = "[]";

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// The resolver field carries a label such as "chat" or "keshd:timeout" here, whereas the agent
// commands fill it with a peer id.
kesh::SessionEvent permission_resolved_event(std::string request_id, bool granted,
                                             std::string_view resolved_by) {
  kesh::PermissionResolved resolved{.request_id = std::move(request_id),
                                    .resolved_by_peer_id = std::string(resolved_by),
                                    .granted = granted};
  kesh::SessionEvent event;
  event.event = kesh::SessionEvent::PermissionResolved{std::move(resolved)};
  return event;
}

// The three neighbours are kept as references, so they must outlive the sweep and every coroutine
// started on it. The clock is owned.
PermissionSweep::PermissionSweep(collab::PermissionManager& permissions, RuntimeAnswers& runtime,
                                 SessionOutput& output, Clock clock)
    : permissions_(permissions), runtime_(runtime), output_(output), clock_(std::move(clock)) {}

boost::asio::awaitable<void> PermissionSweep::sweep_pending_permissions() {
  // One reading serves all three queries, so time spent awaiting notices or runtimes does not make
  // further items due within the same sweep. An item that is 1795 s old at this point waits for a
  // later tick even if the notices take ten seconds.
  const collab::Instant now = clock_();

  for (collab::PendingRequest& request : permissions_.take_due_notices(now, kNoticeDelay)) {
    // The text is made in its own statement because the next one moves the request away, and the
    // order in which call arguments are evaluated is not fixed.
    std::string text = waiting_notice(request.request);
    co_await output_.post_permission_notice(std::move(request), "waiting", std::move(text));
  }
  for (collab::PendingRequest& request : permissions_.due_timeouts(now, kPermissionTimeout))
    co_await time_out_permission(std::move(request));
  for (collab::DueQuestion& question : permissions_.due_question_timeouts(now, kQuestionTimeout))
    co_await time_out_question(std::move(question));

  // Comes after the three loops so that one publication covers whatever the notices and timeouts
  // changed.
  if (permissions_.take_changed()) co_await output_.publish_actor_state();
}

// Claims, denies, announces and then posts the notice. The request is taken by value, since the
// coroutine reads it again after each await.
boost::asio::awaitable<void> PermissionSweep::time_out_permission(collab::PendingRequest request) {
  const std::string request_id = request.request.request_id;
  // Settled meanwhile (in its session or from a chat): nothing to do.
  if (!permissions_.try_resolve_permission(request_id)) co_return;

  auto denied =
      co_await runtime_.resolve_permission_for_topic(request.agent_id, request_id, false, std::nullopt);
  // A failure is logged and nothing more: the claim stays taken, and the denial event and the
  // notice still go out, so the session sees the request closed even when the runtime could not be
  // told.
  if (!denied)
    log::warn(
        kLogTarget, "permission timeout could not reach the runtime",
        {{"request_id", request_id}, {"agent_id", request.agent_id}, {"error", denied.error().message()}});
  log::info(kLogTarget, "permission timed out; denied",
            {{"request_id", request_id},
             {"agent_id", request.agent_id},
             {"session_id", request.session_id},
             {"resolved", bool_text(denied.has_value())}});

  kesh::SessionEvent event = permission_resolved_event(request_id, false, kResolvedByTimeout);
  // Published before the notice because the notice takes the whole request, session id included.
  co_await output_.publish_session_event(request.session_id, std::move(event));
  std::string text = timeout_notice(request.request);
  co_await output_.post_permission_notice(std::move(request), "timed_out", std::move(text));
}

boost::asio::awaitable<void> PermissionSweep::time_out_question(collab::DueQuestion question) {
  // A question answered elsewhere stays pending until the agent reports it, so it can still come
  // due with its claim taken. Dropping it here ends that wait without sending the runtime a second
  // answer.
  if (!permissions_.try_resolve_permission(question.request_id)) {
    permissions_.remove_question(question.request_id);
    co_return;
  }
  auto dismissed = co_await runtime_.answer_question_for_topic(
      question.agent_id, question.request_id, std::string(kNoAnswers), std::string(kResolvedByTimeout), true);
  // Removed whether or not the runtime was reached, so a failed dismissal is not repeated on every
  // tick. The outcomes differ in the claim and in the notice.
  permissions_.remove_question(question.request_id);
  if (!dismissed) {
    log::warn(kLogTarget, "question timeout could not reach the runtime",
              {{"request_id", question.request_id},
               {"agent_id", question.agent_id},
               {"error", dismissed.error().message()}});
    // With the claim given back, a later answer to the same request id can be claimed and tried
    // again.
    permissions_.release_claim(question.request_id);
    co_return;
  }
  log::info(kLogTarget, "question timed out; dismissed",
            {{"request_id", question.request_id},
             {"agent_id", question.agent_id},
             {"session_id", question.session_id}});
  std::optional<std::string> metadata = question_timeout_metadata(question.request_id);
  co_await output_.post_system_notice(std::move(question.session_id), std::move(question.agent_id),
                                      question_timeout_notice(), std::move(metadata));
}

boost::asio::awaitable<void> PermissionSweep::settle_chat_decision(ChatDecision decision) {
  // The claim takes the request out of the pending lists; keep its session
  // for the announcement first.
  std::optional<std::string> session_id = permissions_.session_of_request(decision.request_id);
  // The claim comes before any await, so nothing else on this task can settle the request between
  // the check and the runtime call.
  if (!permissions_.try_resolve_permission(decision.request_id)) {
    log::info(kLogTarget, "chat answer arrived after the request was already settled",
              {{"request_id", decision.request_id},
               {"agent_id", decision.agent_id},
               {"approver", decision.approver}});
    // Both ways out of this method send a reply, so a chat side that is still waiting learns the
    // outcome even when nothing was done.
    decision.reply.send(Settled::NoLongerPending);
    co_return;
  }
  Settled settled = Settled::NotApplied;
  // std::get throws unless the answer is a PermissionAnswer, so a third kind of answer would need
  // its own branch here.
  if (const auto* question = std::get_if<QuestionAnswer>(&decision.answer))
    settled = co_await settle_chat_question(decision, *question);
  else
    settled = co_await settle_chat_permission(decision, std::get<PermissionAnswer>(decision.answer),
                                              std::move(session_id));
  // The chat side may have stopped waiting; its answer is then dropped.
  decision.reply.send(settled);
}

// The reference parameters point into the frame of settle_chat_decision, which stays alive because
// it awaits this coroutine directly. Starting it detached would leave them dangling.
boost::asio::awaitable<Settled> PermissionSweep::settle_chat_question(const ChatDecision& decision,
                                                                      const QuestionAnswer& answer) {
  auto answered = co_await runtime_.answer_question_for_topic(
      decision.agent_id, decision.request_id, answer.answers, decision.approver, answer.reject);
  if (answered) {
    // The question stays pending until the agent reports it answered.
    log::info(kLogTarget, "question answered from chat",
              {{"request_id", decision.request_id},
               {"agent_id", decision.agent_id},
               {"approver", decision.approver},
               {"reject", bool_text(answer.reject)}});
    co_return Settled::Applied;
  }
  log::warn(kLogTarget, "chat answer could not reach the runtime",
            {{"request_id", decision.request_id},
             {"agent_id", decision.agent_id},
             {"approver", decision.approver},
             {"error", answered.error().message()}});
  // Undoes the claim made by settle_chat_decision. Unlike the timeout path, this happens only on
  // failure, because an answered question has to stay listed until the agent reports it.
  permissions_.release_claim(decision.request_id);
  permissions_.remove_question(decision.request_id);
  co_return Settled::NotApplied;
}

// Gives the permission answer to the runtime and announces the result. The claim is not given back
// on failure, so a second chat answer to the same request gets NoLongerPending.
boost::asio::awaitable<Settled> PermissionSweep::settle_chat_permission(
    const ChatDecision& decision, const PermissionAnswer& answer, std::optional<std::string> session_id) {
  auto resolved = co_await runtime_.resolve_permission_for_topic(decision.agent_id, decision.request_id,
                                                                 answer.granted, answer.option);
  if (resolved)
    log::info(kLogTarget, "permission settled from chat",
              {{"request_id", decision.request_id},
               {"agent_id", decision.agent_id},
               {"approver", decision.approver},
               {"granted", bool_text(answer.granted)}});
  else
    log::warn(kLogTarget, "chat approval could not reach the runtime",
              {{"request_id", decision.request_id},
               {"agent_id", decision.agent_id},
               {"approver", decision.approver},
               {"error", resolved.error().message()}});
  // A request that was not pending here has no known session to announce to.
  if (session_id) {
    // The event tells what took effect, not what was asked. An approval that did not reach the
    // runtime is announced as granted false and returns NotApplied; a denial that did reach it is
    // also announced as false but returns Applied.
    kesh::SessionEvent event = permission_resolved_event(
        decision.request_id, answer.granted && resolved.has_value(), kResolvedByChat);
    co_await output_.publish_session_event(std::move(*session_id), std::move(event));
  }
  co_return resolved ? Settled::Applied : Settled::NotApplied;
}

}  // namespace keshd::daemon::server::permission_sweep

#pragma GCC diagnostic pop
