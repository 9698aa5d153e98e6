/*
 * These tests drive a PermissionManager through the life of permission requests and agent
 * questions: registered, listed oldest first, reported once they reach an age limit, then claimed,
 * settled, cancelled or dropped. Each test passes in its own instants, so ages are exact and
 * nothing waits. State lives inside one manager per test, or per table row, and a changed flag
 * records that the pending set moved; many tests clear it first so that only the step under test
 * can raise it. Claims on ids are kept apart from the pending entries, which is why an id can be
 * claimed without ever being registered. The last test covers two static checks that need no
 * manager.
 */
#include "daemon/collab/permission_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace keshd::daemon::collab {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Base for the offsets used below. At 1000 seconds it leaves room to go backwards, as the test
// with a clock before registration does.
const Instant kT0{seconds(1000)};

// Sets just the id and the tool name and leaves the other fields at their defaults. The id goes in
// untrimmed, so a test can hand the manager blanks on purpose.
kesh::AcpPermissionRequest request(std::string id, std::string tool = "bash") {
  kesh::AcpPermissionRequest out;
  out.request_id = std::move(id);
  out.tool_name = std::move(tool);
  return out;
}

// The ids overloads keep the order and the exact text of the items, so comparing their result
// checks sorting and surrounding blanks as well as membership.
std::vector<std::string> ids(const std::vector<PendingRequest>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.request.request_id);
  return out;
}

std::vector<std::string> ids(const std::vector<kesh::AcpPermissionRequest>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.request_id);
  return out;
}

// Here the id sits on the item itself, not in a nested request as in PendingRequest.
std::vector<std::string> ids(const std::vector<DueQuestion>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.request_id);
  return out;
}

// The request is kept as it came, so its listed id is still "  r1 ", while the manager files it
// under the trimmed id. That is why claiming "r1" finds and removes it. The session is trimmed for
// storage too, but the agent id is not.
TEST(PermissionManager, RegistrationTrimsIdAndSessionAndRaisesChanged) {
  PermissionManager manager;
  manager.register_pending_request(request("  r1 "), "agent-a ", " s1\t", kT0);
  EXPECT_TRUE(manager.changed());
  ASSERT_EQ(ids(manager.pending_requests_for_session("s1")), std::vector<std::string>{"  r1 "});
  // With a limit of zero an entry is due at the very instant it was registered, so this call
  // serves as a way to look at everything stored.
  auto due = manager.due_timeouts(kT0, seconds(0));
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].agent_id, "agent-a ");  // stored as given
  EXPECT_EQ(due[0].session_id, "s1");
  EXPECT_FALSE(due[0].noticed);
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_FALSE(manager.session_has_pending("s1"));
}

// An id or session that is empty after trimming is dropped without raising the changed flag. The
// ideographic space, U+3000, takes three bytes in UTF-8, so a trim that knew only ASCII blanks
// would take it for a real session name and store the request.
TEST(PermissionManager, BlankIdOrSessionStoresNothing) {
  struct Case {
    const char* name;
    std::string id;
    std::string session;
  };
  for (const Case& c :
       {Case{"blank id", " \t", "s1"}, Case{"empty id", "", "s1"}, Case{"blank session", "r1", "  "},
        Case{"ideographic space session", "r1", "\u3000"}}) {
    SCOPED_TRACE(c.name);
    // A new manager for each row, so an entry wrongly stored by one case cannot affect the next.
    PermissionManager manager;
    manager.register_pending_request(request(c.id), "a", c.session, kT0);
    EXPECT_FALSE(manager.changed());
    EXPECT_TRUE(manager.due_timeouts(kT0, seconds(0)).empty());
    EXPECT_FALSE(manager.session_has_pending(c.session));
  }
}

// A claim is a mark on the trimmed id and does not depend on a pending entry. Of several parties
// answering the same request just the first gets true, and " r1 " counts as the same id as "r1".
TEST(PermissionManager, ClaimSucceedsOnceWhoeverClaims) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_FALSE(manager.try_resolve_permission(" r1 "));
  // Never registered: the first claim still wins.
  EXPECT_TRUE(manager.try_resolve_permission("ghost"));
  EXPECT_FALSE(manager.try_resolve_permission("ghost"));
  // Nothing is left of a blank id after trimming, so it is refused even on the first attempt.
  EXPECT_FALSE(manager.try_resolve_permission(""));
  EXPECT_FALSE(manager.try_resolve_permission("   "));
  // A claim given back can be made once more.
  manager.release_claim("r1");
  // True again because release_claim took the mark away. Without the release this would be false,
  // like the second claim above.
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
}

// Claiming "ghost" succeeds but removes no entry, so whoever watches the flag has nothing new to
// show. Claiming "r1" takes a pending request away and does raise it.
TEST(PermissionManager, ClaimRaisesChangedOnlyWhenSomethingWasPending) {
  PermissionManager manager;
  EXPECT_TRUE(manager.try_resolve_permission("ghost"));
  EXPECT_FALSE(manager.changed());
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  // take_changed returns the flag and clears it, while changed only reads it. The clearing matters
  // here: otherwise the last check would pass on the flag left by the registration.
  EXPECT_TRUE(manager.take_changed());
  EXPECT_FALSE(manager.changed());
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_TRUE(manager.changed());
}

// Settling one of two requests must leave the session pending; the answer turns false only with
// the last one.
TEST(PermissionManager, SessionWithOnlySettledRequestsHasNothingPending) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  manager.register_pending_request(request("r2"), "a", "s1", kT0);
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_TRUE(manager.session_has_pending("s1"));
  EXPECT_TRUE(manager.try_resolve_permission("r2"));
  EXPECT_FALSE(manager.session_has_pending("s1"));
  EXPECT_TRUE(manager.pending_requests_for_session("s1").empty());
}

// The two lookups treat their argument differently. The list compares the session id as given, so
// "s1 " finds nothing, while the yes-or-no check trims first and finds "s1". A caller holding an
// untrimmed id can therefore see true from one and an empty list from the other.
TEST(PermissionManager, PerSessionListIsExactWhileHasPendingTrims) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  EXPECT_TRUE(manager.pending_requests_for_session("s1 ").empty());
  EXPECT_TRUE(manager.session_has_pending("s1 "));
  EXPECT_FALSE(manager.session_has_pending(""));
  EXPECT_FALSE(manager.session_has_pending("s2"));
}

// Registration order is deliberately not time order, so a list that just kept insertion order
// would fail. The sort goes by registration time across sessions too: "other" in s2, registered at
// kT0, comes before the three of s1.
TEST(PermissionManager, ListsAreOldestFirst) {
  PermissionManager manager;
  manager.register_pending_request(request("late"), "a", "s1", kT0 + seconds(3));
  manager.register_pending_request(request("early"), "a", "s1", kT0 + seconds(1));
  manager.register_pending_request(request("middle"), "a", "s1", kT0 + seconds(2));
  manager.register_pending_request(request("other"), "a", "s2", kT0);
  const std::vector<std::string> order{"early", "middle", "late"};
  EXPECT_EQ(ids(manager.pending_requests_for_session("s1")), order);
  EXPECT_EQ(ids(manager.due_timeouts(kT0 + seconds(10), seconds(0))),
            (std::vector<std::string>{"other", "early", "middle", "late"}));
}

// A notice is due once the age reaches the limit, and taking it marks the request so that it is
// not handed out again.
TEST(PermissionManager, WaitingNoticeAtSixtySecondsOnceInItsLife) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  // Clears the flag raised by the registration, so the later check shows that taking a notice does
  // not count as a change to what is pending.
  manager.take_changed();
  // 59.9 seconds is still below the limit. A comparison rounded to whole seconds could hide an
  // early notice here.
  EXPECT_TRUE(manager.take_due_notices(kT0 + milliseconds(59'900), seconds(60)).empty());
  auto due = manager.take_due_notices(kT0 + seconds(60), seconds(60));
  ASSERT_EQ(ids(due), std::vector<std::string>{"r1"});
  // The returned copy already carries the mark.
  EXPECT_TRUE(due[0].noticed);
  EXPECT_FALSE(manager.changed());
  // Ten minutes on the request is still pending, yet no second notice comes.
  EXPECT_TRUE(manager.take_due_notices(kT0 + seconds(600), seconds(60)).empty());
  // Registered again: open and un-noticed once more.
  manager.register_pending_request(request("r1"), "a", "s1", kT0 + seconds(600));
  // The age runs from the second registration: 660 - 600 = 60 seconds, which is exactly the limit.
  EXPECT_EQ(ids(manager.take_due_notices(kT0 + seconds(660), seconds(60))), std::vector<std::string>{"r1"});
}

// A time five seconds before registration gives an age of zero, not a negative one. Zero meets a
// limit of zero, so the request is due, but it stays below a limit of one millisecond.
TEST(PermissionManager, ClockBeforeRegistrationCountsAsNoAge) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  EXPECT_EQ(manager.due_timeouts(kT0 - seconds(5), seconds(0)).size(), 1u);
  EXPECT_TRUE(manager.due_timeouts(kT0 - seconds(5), milliseconds(1)).empty());
}

// Unlike the notice, a timeout is only reported and leaves no mark, so the same request comes back
// on each call until a claim removes it. The limit is inclusive: 1799 seconds is too early, 1800
// is due.
TEST(PermissionManager, DueTimeoutsRepeatUntilSettled) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  EXPECT_TRUE(manager.due_timeouts(kT0 + seconds(1799), seconds(1800)).empty());
  EXPECT_EQ(manager.due_timeouts(kT0 + seconds(1800), seconds(1800)).size(), 1u);
  EXPECT_EQ(manager.due_timeouts(kT0 + seconds(1802), seconds(1800)).size(), 1u);
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_TRUE(manager.due_timeouts(kT0 + seconds(1804), seconds(1800)).empty());
}

// Cancelling a session clears its requests and its questions together, but the returned list holds
// request ids only; q1 vanishes without being named. Entries of s2 stay untouched.
TEST(PermissionManager, TakePendingForSessionCancelsItsRequestsAndQuestions) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  manager.register_pending_request(request("r2"), "a", "s1", kT0);
  manager.register_pending_request(request("keep"), "a", "s2", kT0);
  manager.register_question("a", "s1", R"({"id":"q1"})", kT0);
  manager.register_question("a", "s2", R"({"id":"q2"})", kT0);
  manager.take_changed();

  std::vector<std::string> taken = manager.take_pending_for_session(" s1 ");
  // Sorted because the order of the returned ids is not part of what is checked.
  std::ranges::sort(taken);
  EXPECT_EQ(taken, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(manager.changed());
  EXPECT_FALSE(manager.session_has_pending("s1"));
  EXPECT_FALSE(manager.session_has_pending_question("s1"));
  EXPECT_TRUE(manager.session_has_pending("s2"));
  EXPECT_TRUE(manager.session_has_pending_question("s2"));
  // Cancelled, not settled: the ids can still be claimed.
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  // The session was emptied by the first call, so a repeat finds nothing. A blank session likewise
  // matches nothing.
  EXPECT_TRUE(manager.take_pending_for_session("s1").empty());
  EXPECT_TRUE(manager.take_pending_for_session("  ").empty());
}

// One id belongs to one session at a time, the latest. If s1 still held on to r1, cancelling s1
// would also cancel a request that now belongs to s2.
TEST(PermissionManager, RequestRegisteredAgainUnderAnotherSessionMovesThere) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", "s1", kT0);
  manager.register_pending_request(request("r1"), "a", "s2", kT0 + seconds(1));
  EXPECT_FALSE(manager.session_has_pending("s1"));
  EXPECT_TRUE(manager.take_pending_for_session("s1").empty());
  EXPECT_TRUE(manager.session_has_pending("s2"));
  EXPECT_EQ(manager.take_pending_for_session("s2"), std::vector<std::string>{"r1"});
  EXPECT_FALSE(manager.session_has_pending("s2"));
}

// Both the lookup id and the stored session are trimmed. After the claim the answer is nullopt, so
// a caller needing the session must ask before claiming.
TEST(PermissionManager, SessionOfRequestOnlyWhilePending) {
  PermissionManager manager;
  manager.register_pending_request(request("r1"), "a", " s1", kT0);
  EXPECT_EQ(manager.session_of_request(" r1"), std::optional<std::string>("s1"));
  EXPECT_TRUE(manager.try_resolve_permission("r1"));
  EXPECT_EQ(manager.session_of_request("r1"), std::nullopt);
}

TEST(PermissionManager, QuestionRegistrationNeedsATextIdAndSession) {
  struct Case {
    const char* name;
    std::string payload;
    std::string session;
    bool stored;
  };
  const std::vector<Case> cases{
      {"text id", R"({"id":"q1","question":"which?"})", "s1", true},
      {"id is a number", R"({"id":7})", "s1", false},
      {"empty id", R"({"id":""})", "s1", false},
      {"no id, only requestID", R"({"requestID":"q1"})", "s1", false},
      {"not an object", R"(["q1"])", "s1", false},
      {"not JSON", "{id: q1", "s1", false},
      {"blank session", R"({"id":"q1"})", " ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionManager manager;
    manager.register_question("a", c.session, c.payload, kT0);
    EXPECT_EQ(manager.changed(), c.stored);
    // Checks the store itself and not just the flag: a zero limit lists whatever was kept.
    EXPECT_EQ(manager.due_question_timeouts(kT0, seconds(0)).size(), c.stored ? 1u : 0u);
  }
}

// The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF BF
// BD; the question is kept and not refused. The literals are not raw strings because a raw string
// would leave the \x escapes as text.
TEST(PermissionManager, QuestionPayloadKeptWithBrokenBytesReplaced) {
  PermissionManager manager;
  manager.register_question("a", " s1 ", "{\"id\":\"q1\",\"text\":\"a\xff\"}", kT0);
  auto pending = manager.pending_questions_for_session("s1");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].request_id, "q1");
  EXPECT_EQ(pending[0].payload_json, "{\"id\":\"q1\",\"text\":\"a\xEF\xBF\xBD\"}");
  // The same split as for requests: the list wants the exact session id, the check trims it.
  EXPECT_TRUE(manager.pending_questions_for_session("s1 ").empty());
  EXPECT_TRUE(manager.session_has_pending_question("s1 "));
  EXPECT_FALSE(manager.session_has_pending_question(""));
}

// The lookup takes "id" when the field is there and turns to "requestID" only when it is absent.
// So {"id":1,"requestID":"q1"} removes nothing: the numeric id is unusable, yet it still blocks
// the fallback.
TEST(PermissionManager, SettleQuestionTakesIdThenRequestId) {
  struct Case {
    const char* name;
    std::string payload;
    bool removed;
  };
  const std::vector<Case> cases{
      {"id", R"({"id":"q1"})", true},
      {"id with blanks", R"({"id":" q1 "})", true},
      {"only requestID", R"({"requestID":"q1"})", true},
      {"numeric id shadows requestID", R"({"id":1,"requestID":"q1"})", false},
      {"other id", R"({"id":"q2"})", false},
      {"requestID not text", R"({"requestID":["q1"]})", false},
      {"not JSON", R"(q1)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionManager manager;
    manager.register_question("a", "s1", R"({"id":"q1"})", kT0);
    // Without this the flag from the registration would make each row look like a removal.
    manager.take_changed();
    manager.settle_question(c.payload);
    EXPECT_EQ(manager.changed(), c.removed);
    EXPECT_EQ(manager.session_has_pending_question("s1"), !c.removed);
  }
}

// Removal raises the flag only if something went: an unknown id or an unknown agent leaves it
// down. Question ids are trimmed before the lookup, agent ids are not.
TEST(PermissionManager, QuestionRemovalByIdAndByAgent) {
  PermissionManager manager;
  manager.register_question("agent-a", "s1", R"({"id":"q1"})", kT0);
  manager.register_question("agent-a", "s1", R"({"id":"q2"})", kT0 + seconds(1));
  manager.register_question("agent-b", "s1", R"({"id":"q3"})", kT0 + seconds(2));
  manager.take_changed();

  manager.remove_question("nope");
  EXPECT_FALSE(manager.changed());
  manager.remove_question(" q2 ");
  EXPECT_TRUE(manager.take_changed());

  manager.drop_questions_for_agent("agent-a ");  // exact match only
  EXPECT_FALSE(manager.changed());
  manager.drop_questions_for_agent("agent-a");
  EXPECT_TRUE(manager.changed());
  // q3 survives although it shares session s1 with the dropped ones, since the drop goes by agent
  // and not by session.
  EXPECT_EQ(ids(manager.due_question_timeouts(kT0 + seconds(10), seconds(0))),
            std::vector<std::string>{"q3"});
}

// At 7199 seconds neither question is old enough. At 7205 "early" is 7205 seconds old and "late"
// exactly 7200, so both are due, ordered by age and not by registration order. The repeated call
// at the end still finds both, as reporting removes nothing.
TEST(PermissionManager, QuestionTimeoutsAreReportedNotRemoved) {
  PermissionManager manager;
  manager.register_question("a", "s1", R"({"id":"late"})", kT0 + seconds(5));
  manager.register_question("a", "s2", R"({"id":"early"})", kT0);
  EXPECT_TRUE(manager.due_question_timeouts(kT0 + seconds(7199), seconds(7200)).empty());
  auto due = manager.due_question_timeouts(kT0 + seconds(7205), seconds(7200));
  EXPECT_EQ(ids(due), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(due[0].session_id, "s2");
  EXPECT_EQ(due[0].agent_id, "a");
  EXPECT_EQ(manager.due_question_timeouts(kT0 + seconds(7205), seconds(7200)).size(), 2u);
}

// The question reports its id with the blanks it came with, so a caller passes " q1 " back as it
// is. Claim, release, removal and settling must all trim it, or the entry could never be reached.
TEST(PermissionManager, QuestionWithBlanksAroundItsIdCanBeRemovedAndReclaimed) {
  PermissionManager manager;
  manager.register_question("a", "s1", R"({"id":" q1 "})", kT0);
  auto due = manager.due_question_timeouts(kT0, seconds(0));
  ASSERT_EQ(ids(due), std::vector<std::string>{" q1 "});
  // The claim and its give-back both go by the trimmed id.
  EXPECT_TRUE(manager.try_resolve_permission(due[0].request_id));
  manager.release_claim(due[0].request_id);
  EXPECT_TRUE(manager.try_resolve_permission(due[0].request_id));
  manager.take_changed();
  manager.remove_question(due[0].request_id);
  EXPECT_TRUE(manager.changed());
  EXPECT_FALSE(manager.session_has_pending_question("s1"));

  manager.register_question("a", "s1", R"({"id":" q2"})", kT0);
  manager.settle_question(R"({"id":" q2"})");
  EXPECT_FALSE(manager.session_has_pending_question("s1"));
}

// With the first argument true, starting and stopping an agent are refused, while a prompt goes
// through. A command with no alternative set is not refused either. With false even a start
// passes. nullopt means no objection; otherwise the text is the reason.
TEST(PermissionManager, RefusalChecks) {
  EXPECT_EQ(PermissionManager::check_agent_busy(AgentState::Busy),
            std::optional<std::string>("agent is busy"));
  EXPECT_EQ(PermissionManager::check_agent_busy(AgentState::Idle), std::nullopt);

  kesh::AcpCommand start;
  start.command = kesh::AcpCommand::StartAgent{};
  kesh::AcpCommand stop;
  stop.command = kesh::AcpCommand::StopAgent{};
  kesh::AcpCommand prompt;
  prompt.command = kesh::AcpCommand::SendPrompt{};
  const kesh::AcpCommand empty;
  const std::optional<std::string> denied("permission denied: owner only");
  EXPECT_EQ(PermissionManager::check_command_permission(true, start), denied);
  EXPECT_EQ(PermissionManager::check_command_permission(true, stop), denied);
  EXPECT_EQ(PermissionManager::check_command_permission(true, prompt), std::nullopt);
  EXPECT_EQ(PermissionManager::check_command_permission(true, empty), std::nullopt);
  EXPECT_EQ(PermissionManager::check_command_permission(false, start), std::nullopt);
}

}  // namespace
}  // namespace keshd::daemon::collab
