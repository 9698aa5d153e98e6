/*
 * Drives the permission sweep with a settable clock, a real PermissionManager and the two
 * recording fakes. Requests and questions enter through the manager; a sweep then sends notices
 * and denies or dismisses what is overdue, while chat answers come in as decisions with a reply
 * channel. Both routes claim an id before acting, so whichever is first wins and the other finds
 * it settled. Tests read the result from the call list, the output lines, the captured log and the
 * manager's remaining state.
 */
#include "daemon/server/permission_sweep/sweep.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channels/approvals/desk.hpp"
#include "daemon/server/main_loop/loop.hpp"
#include "daemon/server/permission_sweep/notice_text.hpp"
#include "fake_neighbours.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "fakes/spawned.hpp"

namespace keshd::daemon::server::permission_sweep {
namespace {

using keshd::testing::run_awaitable;
using std::chrono::minutes;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// Tool and description are fixed, so a test can rebuild the expected notice from the id alone.
kesh::AcpPermissionRequest bash_request(std::string id) {
  kesh::AcpPermissionRequest out;
  out.request_id = std::move(id);
  out.tool_name = "bash";
  out.description = "ls";
  return out;
}

// The sweep and the manager live as long as one test, so claims and pending entries carry over
// between sweeps inside it. Only agent-a is reachable at first, and naming another agent, such as
// agent-gone, makes the runtime call fail.
class PermissionSweepTest : public ::testing::Test {
 protected:
  PermissionSweepTest() { runtime.reachable = {"agent-a"}; }

  // Registers a bash request of agent-a in session s1 at the test's start.
  void ask_permission(const std::string& id, const std::string& agent = "agent-a") {
    permissions.register_pending_request(bash_request(id), agent, "s1", t0);
  }
  void ask_question(const std::string& id, const std::string& agent = "agent-a") {
    // The id is spliced into the JSON without escaping, so it must not contain quotes or
    // backslashes.
    permissions.register_question(agent, "s1", R"({"id":")" + id + R"("})", t0);
  }

  // Runs one sweep as the clock reads `after` past the start.
  void sweep_at(collab::Duration after) {
    now = t0 + after;
    run_awaitable(sweep.sweep_pending_permissions());
  }

  // Settles one chat answer of approver "ann"; the reply it got.
  Settled settle(const std::string& id, const std::string& agent,
                 std::variant<PermissionAnswer, QuestionAnswer> answer) {
    auto [reply, replied] = core::sync::oneshot<Settled>();
    ChatDecision decision{.agent_id = agent,
                          .request_id = id,
                          .answer = std::move(answer),
                          .approver = "ann",
                          .reply = std::move(reply)};
    run_awaitable(sweep.settle_chat_decision(std::move(decision)));
    // The coroutine has finished when run_awaitable returns, so a reply must be there already and
    // a receive that does not wait is enough. A missing one throws, which fails the test instead
    // of passing on a made-up outcome.
    auto got = replied.try_receive();
    if (!got || !*got) throw std::runtime_error("no reply");
    return **got;
  }

  // Hands one answer of "ann" to the approval desk, whose decision a main
  // loop serves as the server wires it; the outcome the desk reports.
  Settled decide_through_the_loop(const std::string& id, const std::string& agent,
                                  keshd::channels::approvals::ChatAnswer answer) {
    boost::asio::io_context io;
    auto [decision_tx, decision_rx] = core::sync::channel<ChatDecision>(kChatDecisionQueueCapacity);
    auto [stop_tx, stop_rx] = core::sync::channel<std::monostate>(1);
    // The handler copies this pointer instead of capturing the fixture; the loop is driven to its
    // end before the function returns, so the sweep outlives it.
    PermissionSweep* served_by = &sweep;
    std::vector<std::unique_ptr<main_loop::LoopSource>> sources;
    sources.push_back(std::make_unique<main_loop::QueueSource<ChatDecision>>(
        std::move(decision_rx),
        [served_by](ChatDecision decision) -> boost::asio::awaitable<main_loop::Next> {
          co_await served_by->settle_chat_decision(std::move(decision));
          co_return main_loop::Next::proceed();
        }));
    // The desk still holds the decision sender when the answer is in, so the loop is ended by a
    // message on this second queue.
    sources.push_back(std::make_unique<main_loop::QueueSource<std::monostate>>(
        std::move(stop_rx), [](std::monostate) -> boost::asio::awaitable<main_loop::Next> {
          co_return main_loop::Next::end(main_loop::StopReason::ShutdownCommand);
        }));
    // The loop has to be spawned before the desk is driven, because decide waits for a reply that
    // the loop's handler sends.
    auto loop = keshd::testing::spawn(io, main_loop::run_main_loop(std::move(sources)));
    const keshd::channels::approvals::ApprovalDesk desk(std::move(decision_tx));
    const Settled settled = keshd::testing::drive(
        io, keshd::testing::spawn(io, desk.decide(agent, id, std::move(answer), "ann")));
    EXPECT_TRUE(stop_tx.try_send(std::monostate{}));
    // Lets the loop take the stop message and finish before its io_context is destroyed.
    keshd::testing::drive(io, loop);
    return settled;
  }

  keshd::testing::LogCapture logs;
  collab::PermissionManager permissions;
  testing::FakeRuntimeAnswers runtime;
  testing::FakeSessionOutput output;
  const collab::Instant t0{seconds(100'000)};
  collab::Instant now = t0;
  // Works on the members above and reads now at each clock call, so it is declared last and
  // setting now is enough to move time.
  PermissionSweep sweep{permissions, runtime, output, [this] { return now; }};
};

TEST_F(PermissionSweepTest, AnsweredAtMinuteTwentyNineGetsOnlyTheWaitingNotice) {
  ask_permission("r1");
  sweep_at(seconds(58));
  EXPECT_EQ(output.lines, Strings{"actor-state"});  // the registration changed the pending items
  output.lines.clear();

  // One minute is where the waiting notice falls due, as the sweep at 58 s sent none; the sweep at
  // 62 s shows it is sent once.
  sweep_at(seconds(60));
  EXPECT_EQ(output.lines, Strings{"permission-notice s1 r1 waiting " + waiting_notice(bash_request("r1"))});
  output.lines.clear();
  sweep_at(seconds(62));
  EXPECT_TRUE(output.lines.empty());

  // Answered in its session.
  now = t0 + minutes(29);
  // Plays the part of an answer given in the session, which takes the claim; the next sweep
  // reports just the changed state.
  EXPECT_TRUE(permissions.try_resolve_permission("r1"));
  sweep_at(minutes(29) + seconds(2));
  EXPECT_EQ(output.lines, Strings{"actor-state"});
  output.lines.clear();
  // Thirty minutes is 1800 s, so without the earlier answer the denial would fall here.
  sweep_at(seconds(1800));
  sweep_at(seconds(1802));
  EXPECT_TRUE(output.lines.empty());
  EXPECT_TRUE(runtime.calls.empty());
}

TEST_F(PermissionSweepTest, UnansweredRequestIsDeniedOnceAtThirtyMinutes) {
  ask_permission("r1");
  sweep_at(seconds(60));
  sweep_at(seconds(1798));
  output.lines.clear();
  EXPECT_TRUE(runtime.calls.empty());

  sweep_at(seconds(1800));
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].kind, "resolve");
  EXPECT_EQ(runtime.calls[0].agent_id, "agent-a");
  EXPECT_EQ(runtime.calls[0].request_id, "r1");
  EXPECT_FALSE(runtime.calls[0].flag);
  EXPECT_EQ(runtime.calls[0].choice, std::nullopt);
  // The resolved event goes out before the notice, and the actor state comes last, after the
  // sweep's changes are made.
  EXPECT_EQ(output.lines, (Strings{
                              "session-event s1 r1 granted=false by=keshd:timeout",
                              "permission-notice s1 r1 timed_out " + timeout_notice(bash_request("r1")),
                              "actor-state",
                          }));
  EXPECT_NE(timeout_notice(bash_request("r1")).find("等了 30 分钟"), std::string::npos);
  EXPECT_EQ(
      logs.count(
          "info permission timed out; denied request_id=r1 agent_id=agent-a session_id=s1 resolved=true"),
      1);

  output.lines.clear();
  sweep_at(seconds(1802));
  sweep_at(seconds(7300));
  EXPECT_TRUE(output.lines.empty());
  EXPECT_EQ(runtime.calls.size(), 1u);
  EXPECT_FALSE(permissions.try_resolve_permission("r1"));  // stays claimed
}

TEST_F(PermissionSweepTest, DenialThatCannotReachTheRuntimeIsStillAnnounced) {
  ask_permission("r1", "agent-gone");
  // The first sweep is already at the limit, so the waiting notice and the denial both come from
  // this one sweep, in that order.
  sweep_at(seconds(1800));
  EXPECT_EQ(
      logs.count("warning permission timeout could not reach the runtime request_id=r1 agent_id=agent-gone"),
      1);
  EXPECT_EQ(
      logs.count(
          "permission timed out; denied request_id=r1 agent_id=agent-gone session_id=s1 resolved=false"),
      1);
  EXPECT_EQ(output.lines, (Strings{
                              "permission-notice s1 r1 waiting " + waiting_notice(bash_request("r1")),
                              "session-event s1 r1 granted=false by=keshd:timeout",
                              "permission-notice s1 r1 timed_out " + timeout_notice(bash_request("r1")),
                              "actor-state",
                          }));
  EXPECT_FALSE(permissions.session_has_pending("s1"));
  EXPECT_FALSE(permissions.try_resolve_permission("r1"));
}

TEST_F(PermissionSweepTest, SeveralDueRequestsAreHandledOldestFirst) {
  // Registered in reverse order of age. At 1805 s the old request is 1805 s old and the young one
  // exactly 1800 s, so both are due and the order must come from their times.
  permissions.register_pending_request(bash_request("young"), "agent-a", "s1", t0 + seconds(5));
  permissions.register_pending_request(bash_request("old"), "agent-gone", "s1", t0);
  sweep_at(seconds(1805));
  ASSERT_EQ(runtime.calls.size(), 2u);
  EXPECT_EQ(runtime.calls[0].request_id, "old");  // its unreachable runtime does not stop the sweep
  EXPECT_EQ(runtime.calls[1].request_id, "young");
}

TEST_F(PermissionSweepTest, QuestionIsDismissedAtTwoHours) {
  ask_question("q1");
  // One second short of two hours, 7200 s, so nothing is sent to the runtime yet.
  sweep_at(seconds(7199));
  output.lines.clear();
  EXPECT_TRUE(runtime.calls.empty());

  sweep_at(seconds(7200));
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].kind, "answer");
  EXPECT_EQ(runtime.calls[0].request_id, "q1");
  EXPECT_EQ(runtime.calls[0].answers, "[]");
  // A dismissal is a reject with an empty JSON list of answers, where a permission denial has the
  // flag false.
  EXPECT_TRUE(runtime.calls[0].flag);
  EXPECT_EQ(output.lines, (Strings{
                              "system-notice s1 agent-a " + question_timeout_notice() + " " +
                                  R"({"source":"daemon","question":{"requestId":"q1","state":"timed_out"}})",
                              "actor-state",
                          }));
  EXPECT_EQ(logs.count("info question timed out; dismissed request_id=q1 agent_id=agent-a session_id=s1"), 1);
  EXPECT_FALSE(permissions.session_has_pending_question("s1"));
  EXPECT_FALSE(permissions.try_resolve_permission("q1"));
}

TEST_F(PermissionSweepTest, QuestionWhoseRuntimeIsGoneIsDroppedWithoutNotice) {
  ask_question("q1", "agent-gone");
  sweep_at(seconds(7200));
  EXPECT_EQ(output.lines, Strings{"actor-state"});
  EXPECT_EQ(
      logs.count("warning question timeout could not reach the runtime request_id=q1 agent_id=agent-gone"),
      1);
  // A dismissal that did not reach the agent is not logged as one, and the output above holds no
  // system notice for it.
  EXPECT_EQ(logs.count("question timed out; dismissed"), 0);
  EXPECT_FALSE(permissions.session_has_pending_question("s1"));
  EXPECT_TRUE(permissions.try_resolve_permission("q1"));  // the claim was given back
}

TEST_F(PermissionSweepTest, QuestionSettledBeforeItsTimeoutIsOnlyRemoved) {
  ask_question("q1");
  // With the claim already taken, the time-out removes the entry but sends no dismissal.
  EXPECT_TRUE(permissions.try_resolve_permission("q1"));
  sweep_at(seconds(7200));
  EXPECT_TRUE(runtime.calls.empty());
  EXPECT_FALSE(permissions.session_has_pending_question("s1"));
  EXPECT_EQ(output.lines, Strings{"actor-state"});
}

TEST_F(PermissionSweepTest, ActorStateIsPublishedOnlyAfterAChange) {
  sweep_at(seconds(2));
  EXPECT_TRUE(output.lines.empty());
  ask_question("q1");
  // The new question is a change and gets one publish here; the sweep at 6 s finds nothing new.
  sweep_at(seconds(4));
  sweep_at(seconds(6));
  EXPECT_EQ(output.lines, Strings{"actor-state"});
}

TEST_F(PermissionSweepTest, ChatAllowReachesTheRuntime) {
  ask_permission("r1");
  EXPECT_EQ(settle("r1", "agent-a", PermissionAnswer{.granted = true, .option = "allow_always"}),
            Settled::Applied);
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_TRUE(runtime.calls[0].flag);
  EXPECT_EQ(runtime.calls[0].choice, std::optional<std::string>("allow_always"));
  // Settling from chat announces the result by itself but publishes no actor state; the by field
  // says chat, not the approver's name, which goes to the log.
  EXPECT_EQ(output.lines, Strings{"session-event s1 r1 granted=true by=chat"});
  EXPECT_EQ(logs.count(
                "info permission settled from chat request_id=r1 agent_id=agent-a approver=ann granted=true"),
            1);
  EXPECT_FALSE(permissions.session_has_pending("s1"));
  // The time-out finds it settled.
  sweep_at(seconds(1800));
  EXPECT_EQ(runtime.calls.size(), 1u);
}

TEST_F(PermissionSweepTest, ChatDenyIsAnnouncedNotGranted) {
  ask_permission("r1");
  EXPECT_EQ(settle("r1", "agent-a", PermissionAnswer{.granted = false}), Settled::Applied);
  EXPECT_EQ(output.lines, Strings{"session-event s1 r1 granted=false by=chat"});
}

TEST_F(PermissionSweepTest, ChatAllowAfterTheTimeoutIsAlreadySettled) {
  ask_permission("r1");
  sweep_at(seconds(1800));
  output.lines.clear();
  // The sweep took the claim at 1800 s, so the late approval is answered without reaching the
  // runtime or the session.
  EXPECT_EQ(settle("r1", "agent-a", PermissionAnswer{.granted = true}), Settled::NoLongerPending);
  EXPECT_EQ(logs.count("info chat answer arrived after the request was already settled request_id=r1 "
                       "agent_id=agent-a approver=ann"),
            1);
  EXPECT_EQ(runtime.calls.size(), 1u);  // only the time-out's denial
  EXPECT_TRUE(output.lines.empty());
}

TEST_F(PermissionSweepTest, ChatAllowWhoseRuntimeStoppedIsNotDelivered) {
  ask_permission("r1", "agent-gone");
  EXPECT_EQ(settle("r1", "agent-gone", PermissionAnswer{.granted = true}), Settled::NotApplied);
  // The approval never reached the agent, so the session is told granted=false although the
  // approver allowed it.
  EXPECT_EQ(output.lines, Strings{"session-event s1 r1 granted=false by=chat"});
  EXPECT_EQ(
      logs.count(
          "warning chat approval could not reach the runtime request_id=r1 agent_id=agent-gone approver=ann"),
      1);
  EXPECT_FALSE(permissions.session_has_pending("s1"));
  EXPECT_FALSE(permissions.try_resolve_permission("r1"));  // stays claimed
}

TEST_F(PermissionSweepTest, ChatQuestionAnswerStaysPendingUntilTheAgentReports) {
  ask_question("q1");
  EXPECT_EQ(settle("q1", "agent-a", QuestionAnswer{.reject = false, .answers = R"(["yes"])"}),
            Settled::Applied);
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].kind, "answer");
  EXPECT_EQ(runtime.calls[0].answers, R"(["yes"])");
  EXPECT_EQ(runtime.calls[0].answered_by, "ann");
  EXPECT_FALSE(runtime.calls[0].flag);
  EXPECT_EQ(
      logs.count("info question answered from chat request_id=q1 agent_id=agent-a approver=ann reject=false"),
      1);
  // Delivering an answer does not close the question, which stays listed; the claim is held
  // meanwhile, and that is what turns the second answer away.
  EXPECT_TRUE(permissions.session_has_pending_question("s1"));
  EXPECT_TRUE(output.lines.empty());
  // A second answer loses.
  EXPECT_EQ(settle("q1", "agent-a", QuestionAnswer{.reject = true, .answers = "[]"}),
            Settled::NoLongerPending);
}

TEST_F(PermissionSweepTest, ChatQuestionAnswerThatCannotReachTheRuntimeGivesTheClaimBack) {
  ask_question("q1", "agent-gone");
  EXPECT_EQ(settle("q1", "agent-gone", QuestionAnswer{.answers = R"(["yes"])"}), Settled::NotApplied);
  EXPECT_EQ(
      logs.count(
          "warning chat answer could not reach the runtime request_id=q1 agent_id=agent-gone approver=ann"),
      1);
  EXPECT_FALSE(permissions.session_has_pending_question("s1"));
  // Unlike an undelivered permission, whose claim is kept, an undelivered answer frees the id, so
  // it can be claimed again here.
  EXPECT_TRUE(permissions.try_resolve_permission("q1"));
}

TEST_F(PermissionSweepTest, ReplyNobodyWaitsForIsDropped) {
  ask_permission("r1");
  auto [reply, replied] = core::sync::oneshot<Settled>();
  { auto gone = std::move(replied); }
  ChatDecision decision{.agent_id = "agent-a",
                        .request_id = "r1",
                        .answer = PermissionAnswer{.granted = true},
                        .approver = "ann",
                        .reply = std::move(reply)};
  // The receiver is destroyed before the decision is settled, so the reply finds nobody; the
  // approval must still take effect and be announced.
  run_awaitable(sweep.settle_chat_decision(std::move(decision)));
  EXPECT_EQ(output.lines, Strings{"session-event s1 r1 granted=true by=chat"});
}

TEST_F(PermissionSweepTest, ChatAnswersFromTheApprovalDeskAreSettledByTheMainLoop) {
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string id;
    std::string agent;
    keshd::channels::approvals::ChatAnswer answer;
    Settled outcome;
  };
  // The cases share one fixture, so runtime calls add up and each case needs its own id. Their
  // order also matters, since the checks after the loop expect r1 first and q1 second.
  const std::vector<Case> cases = {
      {"allowed once", [this] { ask_permission("r1"); }, "r1", "agent-a",
       PermissionAnswer{.granted = true, .option = "once"}, Settled::Applied},
      {"question answered", [this] { ask_question("q1"); }, "q1", "agent-a",
       QuestionAnswer{.reject = false, .answers = R"([["yes"]])"}, Settled::Applied},
      {"runtime stopped", [this] { ask_permission("r2", "agent-gone"); }, "r2", "agent-gone",
       PermissionAnswer{.granted = true, .option = "once"}, Settled::NotApplied},
      {"denied by the time-out before",
       [this] {
         // The sweep at 1800 s runs while q1 is still listed, but that is under its 7200 s limit,
         // so r3 is the one item denied here.
         ask_permission("r3");
         sweep_at(seconds(1800));
       },
       "r3", "agent-a", PermissionAnswer{.granted = false}, Settled::NoLongerPending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setup runs inside the loop and not when the table is built, so the last case's time-out
    // cannot touch the earlier requests before they are answered.
    c.before();
    EXPECT_EQ(decide_through_the_loop(c.id, c.agent, c.answer), c.outcome);
  }
  // The runtime got the option word unchanged, and the answers text.
  ASSERT_GE(runtime.calls.size(), 2u);
  EXPECT_EQ(runtime.calls[0].request_id, "r1");
  EXPECT_EQ(runtime.calls[0].choice, std::optional<std::string>("once"));
  EXPECT_EQ(runtime.calls[1].request_id, "q1");
  EXPECT_EQ(runtime.calls[1].answers, R"([["yes"]])");
}

}  // namespace
}  // namespace keshd::daemon::server::permission_sweep
