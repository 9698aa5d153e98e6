#pragma once

// The permission sweep and the chat answers, run in the main loop's task.
//
// sweep_pending_permissions (the tick calls it at most every 2 s, only while
// the broker link is up):
//   1. a waiting notice, once, for every request pending 60 s;
//   2. every request pending 1800 s is claimed, denied in its runtime,
//      announced as PermissionResolved (not granted, by "keshd:timeout") and
//      given a timed-out notice; a request settled before is skipped;
//   3. every question pending 7200 s is claimed, dismissed in its runtime
//      (answers "[]", rejected) and removed; a dismissal that does not reach
//      the runtime gives the claim back and posts nothing;
//   4. the actor state is republished when the pending items changed.
//
// settle_chat_decision claims the item first (NoLongerPending when someone
// settled it before), then hands the answer to the runtime. A question
// answer that does not reach the runtime gives the claim back and drops the
// question; a permission answer stays claimed either way and is announced
// with granted only when it reached the runtime.
//
// An unreachable runtime never stops the sweep: the next item is handled.
// The runtime manager's lock is held only around the call that reaches the
// runtime, never across a notice or a publish.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "daemon/collab/permission_manager.hpp"
#include "daemon/server/permission_sweep/chat_decision.hpp"
#include "daemon/server/permission_sweep/neighbours.hpp"

namespace keshd::daemon::server::permission_sweep {

inline constexpr std::chrono::seconds kNoticeDelay{60};
inline constexpr std::chrono::seconds kPermissionTimeout{1800};
inline constexpr std::chrono::seconds kQuestionTimeout{7200};

// Who settled a permission, as the PermissionResolved event names it.
inline constexpr std::string_view kResolvedByTimeout = "keshd:timeout";
inline constexpr std::string_view kResolvedByChat = "chat";

// The monotonic clock, injectable for tests.
using Clock = std::function<collab::Instant()>;

class PermissionSweep {
 public:
  PermissionSweep(
      collab::PermissionManager& permissions, RuntimeAnswers& runtime, SessionOutput& output,
      Clock clock = [] { return std::chrono::steady_clock::now(); });

  boost::asio::awaitable<void> sweep_pending_permissions();
  boost::asio::awaitable<void> time_out_permission(collab::PendingRequest request);
  boost::asio::awaitable<void> time_out_question(collab::DueQuestion question);
  // Answers through the decision's reply; a reply nobody waits for is dropped.
  boost::asio::awaitable<void> settle_chat_decision(ChatDecision decision);

 private:
  boost::asio::awaitable<Settled> settle_chat_question(const ChatDecision& decision,
                                                       const QuestionAnswer& answer);
  boost::asio::awaitable<Settled> settle_chat_permission(const ChatDecision& decision,
                                                         const PermissionAnswer& answer,
                                                         std::optional<std::string> session_id);

  collab::PermissionManager& permissions_;
  RuntimeAnswers& runtime_;
  SessionOutput& output_;
  Clock clock_;
};

// The session event that announces a settled permission request.
kesh::SessionEvent permission_resolved_event(std::string request_id, bool granted,
                                             std::string_view resolved_by);

}  // namespace keshd::daemon::server::permission_sweep
