// Scheduled-job sessions, chat bindings, rosters, a session with its
// participants and the session listing against a loopback cloud.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backend/records/session_roster.hpp"
#include "backend/records/sessions.hpp"
#include "backend/records/utc_date_time.hpp"
#include "session_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using namespace testing;

// Checks session creation, binding, roster, session with participants and paged listing calls:
// what is sent, and which absent values are filled in rather than refused. Tests queue their
// answers before the call; reading a session with its participants takes two, the session first.
// Expected times are built by parsing RFC 3339 text, so values with different offsets compare as
// instants. Some tests replace the configured team and build a second backend, because the
// fixture's own is already constructed by then.
records::UtcTime at(std::string_view text) {
  return records::parse_rfc3339(text).value();
}

class Sessions : public SessionEndpointTest {};

// A job id that isn't given is left out of the body altogether, where a message insert would send
// null for an absent value. The title is sent with its spaces, and also when it is empty.
TEST_F(Sessions, CreateCronSessionPostsItsBodyWithoutIdempotencyKey) {
  answer(201, R"({"sessionId":"s-new","extra":1})");
  const auto created =
      run_awaitable(backend.create_cron_session("team 9", "agent-1", " Daily ", std::nullopt));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, "s-new");

  // The id only has to be present as text; an empty one is returned as it is.
  answer(200, R"({"sessionId":""})");
  const auto with_job = run_awaitable(backend.create_cron_session("team-9", "agent-1", "", "job/1"));
  ASSERT_TRUE(with_job) << with_job.error().message();
  EXPECT_EQ(*with_job, "");

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& request : sent) {
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/sessions/cron");
    EXPECT_EQ(header_names(request), kBodyHeaders);
  }
  EXPECT_EQ(sent[0].body, R"({"teamId":"team 9","primaryAgentActorId":"agent-1","title":" Daily "})");
  EXPECT_EQ(sent[1].body,
            R"({"teamId":"team-9","primaryAgentActorId":"agent-1","title":"","cronJobId":"job/1"})");
}

// The key must be `sessionId`. An answer that has `id` instead is an error, even with a 201.
TEST_F(Sessions, CreateCronSessionFailsWithoutASessionId) {
  answer(201, R"({"id":"s-new"})");
  const auto created = run_awaitable(backend.create_cron_session("team-9", "agent-1", "t", std::nullopt));
  ASSERT_NE(failed_with<Json>(created), nullptr);
  EXPECT_NE(created.error().message().find("missing field `sessionId`"), std::string::npos);
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.create_cron_session("t", "a", "t", std::nullopt))),
            nullptr);
}

// `binding` wins whenever it holds a text, and `gatewayKey` is used only when `binding` is absent
// or null. An empty result then becomes none.
TEST_F(Sessions, GetSessionBindingPrefersTheBindingKey) {
  struct Case {
    std::string answer;
    std::optional<std::string> binding;
  };
  const std::vector<Case> cases = {
      {R"({"binding":"feishu:chat-1","gatewayKey":"g"})", "feishu:chat-1"},
      {R"({"gatewayKey":"g-1"})", "g-1"},
      {R"({"binding":null,"gatewayKey":"g-1"})", "g-1"},
      {R"({"binding":"","gatewayKey":"g-1"})", std::nullopt},
      {R"({"binding":"b","gatewayKey":null})", "b"},
      {R"({"gatewayKey":""})", std::nullopt},
      {R"({"id":"s-1","teamId":"team-1"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto binding = run_awaitable(backend.get_session_binding("s/1"));
    ASSERT_TRUE(binding) << c.answer << ": " << binding.error().message();
    EXPECT_EQ(*binding, c.binding) << c.answer;
  }
  for (const RecordedRequest& sent : api_requests()) {
    EXPECT_EQ(sent.method, "GET");
    // The call is given just the session id; the team in the query comes from the backend's
    // configuration.
    EXPECT_EQ(sent.target, "/v1/sessions/s%2F1?teamId=team-1");
    EXPECT_EQ(header_names(sent), kGetHeaders);
  }
}

// A missing session is an ordinary answer with no binding, while a server error or a binding of
// the wrong type is reported. Callers can thus tell "not bound" from "couldn't find out".
TEST_F(Sessions, GetSessionBindingTakesNotFoundAsNoBindingAndReturnsOtherFailures) {
  answer(404, R"({"error":{"code":"not_found","message":"gone"}})");
  const auto missing = run_awaitable(backend.get_session_binding("s-1"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(*missing, std::nullopt);

  answer(500, "");
  EXPECT_NE(failed_with<Provider>(run_awaitable(backend.get_session_binding("s-1"))), nullptr);
  answer(200, R"({"binding":1})");
  EXPECT_NE(failed_with<Json>(run_awaitable(backend.get_session_binding("s-1"))), nullptr);
}

TEST_F(Sessions, SessionReadsNameTheClientsOwnTeamEncoded) {
  config.team_id = "team/ü";
  // Built after the change, since the fixture's backend was made with the earlier team.
  CloudApiBackend other_team = make_backend();
  answer(200, R"({})");
  ASSERT_TRUE(run_awaitable(other_team.get_session_binding("s-1")));
  // Two answers for one call: the session is requested first and its participants second.
  answer(200, R"({"id":"s-1","teamId":"t"})");
  answer(200, R"({})");
  ASSERT_TRUE(run_awaitable(other_team.fetch_session_with_participants("s-1")));

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/sessions/s-1?teamId=team%2F%C3%BC");
  EXPECT_EQ(sent[1].target, "/v1/sessions/s-1?teamId=team%2F%C3%BC");
  // Both requests of the combined read carry the team, not just the first.
  EXPECT_EQ(sent[2].target, "/v1/sessions/s-1/participants?teamId=team%2F%C3%BC");
}

// Unknown keys such as `extra` are passed over, and an item may lack its name and kind. The absent
// app context is read as none.
TEST_F(Sessions, GetSessionRosterReadsTheRoster) {
  answer(200, R"({"sessionId":"s-1","callerActorId":"a-1","title":"Plan","extra":[],)"
              R"("selfAgent":{"visibility":"team","ownerMemberId":"m-1"},)"
              R"("items":[{"actorId":"a-1","displayName":"Ann","kind":"member","isSelf":false},)"
              R"({"actorId":"agent-1","isSelf":true}]})");
  const auto roster = run_awaitable(backend.get_session_roster("s 1"));
  ASSERT_TRUE(roster) << roster.error().message();
  EXPECT_EQ(roster->session_id, "s-1");
  EXPECT_EQ(roster->caller_actor_id, "a-1");
  EXPECT_EQ(roster->title, "Plan");
  // Must stop the test when there is no agent, because the next line dereferences it. The size
  // check on the items guards the indexing in the same way.
  ASSERT_TRUE(roster->self_agent);
  EXPECT_EQ(roster->self_agent->owner_member_id, "m-1");
  EXPECT_EQ(roster->app_context, std::nullopt);
  ASSERT_EQ(roster->items.size(), 2u);
  EXPECT_EQ(roster->items[0].display_name, "Ann");
  EXPECT_TRUE(roster->items[1].is_self);

  const RecordedRequest sent = only_request();
  EXPECT_EQ(sent.method, "GET");
  // No team is named here, unlike in the session and participants reads.
  EXPECT_EQ(sent.target, "/v1/sessions/s%201/roster");
  EXPECT_EQ(header_names(sent), kGetHeaders);
}

// Unlike the binding read, the roster turns a 404 into a failure. `callerActorId` is required even
// when the list of items is empty.
TEST_F(Sessions, GetSessionRosterReturnsFailures) {
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.get_session_roster("s-1"))), nullptr);
  answer(200, R"({"sessionId":"s-1","items":[]})");
  const auto missing = run_awaitable(backend.get_session_roster("s-1"));
  ASSERT_NE(failed_with<Json>(missing), nullptr);
  EXPECT_NE(missing.error().message().find("missing field `callerActorId`"), std::string::npos);
}

// The rows take their session id from the answer, "s-9", not from the "s/1" that was asked for.
// Participants keep the order of the listing.
TEST_F(Sessions, FetchSessionWithParticipantsFillsTheRows) {
  answer(200,
         R"({"id":"s-9","teamId":"team-1","title":"T","mode":"group","ideaId":"i-1",)"
         R"("parentSessionId":"p-1","threadRootMessageId":"m-1","createdAt":"2024-01-01T08:00:00+08:00",)"
         R"("binding":"b","summary":"ignored"})");
  answer(200, R"({"items":[{"actorId":"a-2","role":"owner","joinedAt":"2024-02-01T00:00:00.5Z","model":"x"},)"
              R"({"actorId":"a-1","role":null,"joinedAt":"2024-02-02T00:00:00Z"}]})");
  const auto read = run_awaitable(backend.fetch_session_with_participants("s/1"));
  ASSERT_TRUE(read) << read.error().message();

  // The summary stays empty although the answer has one, and the answer's `binding` has no place
  // in the row. 08:00 at +08:00 equals midnight UTC. The half second of the first participant is
  // kept, where stored messages are cut to whole seconds.
  const records::BackendSessionAndParticipants expected{
      .session = {.session_id = "s-9",
                  .team_id = "team-1",
                  .mode = "group",
                  .title = "T",
                  .summary = "",
                  .created_by = std::nullopt,
                  .primary_agent_id = std::nullopt,
                  .idea_id = "i-1",
                  .parent_session_id = "p-1",
                  .thread_root_message_id = "m-1",
                  .created_at = at("2024-01-01T00:00:00Z")},
      .participants = {{.session_id = "s-9",
                        .actor_id = "a-2",
                        .role = "owner",
                        .joined_at = at("2024-02-01T00:00:00.5Z")},
                       {.session_id = "s-9",
                        .actor_id = "a-1",
                        .role = std::nullopt,
                        .joined_at = at("2024-02-02T00:00:00Z")}},
  };
  EXPECT_EQ(*read, expected);

  const auto sent = api_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].target, "/v1/sessions/s%2F1?teamId=team-1");
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].target, "/v1/sessions/s%2F1/participants?teamId=team-1");
  EXPECT_EQ(header_names(sent[1]), kGetHeaders);
}

// Missing texts become empty, and missing or null references become none. Times that are absent
// are replaced by the current time.
TEST_F(Sessions, FetchSessionWithParticipantsFillsAbsentValues) {
  answer(200, R"({"id":"s-1","teamId":"team-1","ideaId":null})");
  answer(200, R"({"items":[{"actorId":"a-1"}]})");
  // The filled-in time can't be known exactly, so it is bracketed by clock readings taken right
  // before and after the call.
  const auto before = std::chrono::system_clock::now();
  const auto read = run_awaitable(backend.fetch_session_with_participants("s-1"));
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(read) << read.error().message();

  const records::BackendSessionRow& session = read->session;
  EXPECT_EQ(session.title, "");
  EXPECT_EQ(session.mode, "");
  EXPECT_EQ(session.idea_id, std::nullopt);
  EXPECT_EQ(session.parent_session_id, std::nullopt);
  EXPECT_EQ(session.thread_root_message_id, std::nullopt);
  EXPECT_GE(session.created_at, before);
  EXPECT_LE(session.created_at, after);
  ASSERT_EQ(read->participants.size(), 1u);
  EXPECT_EQ(read->participants[0].role, std::nullopt);
  EXPECT_GE(read->participants[0].joined_at, before);
  EXPECT_LE(read->participants[0].joined_at, after);

  answer(200, R"({"id":"s-1","teamId":"team-1"})");
  // A participants answer without `items` gives an empty list. A null `items` is an error, as the
  // next test shows.
  answer(200, R"({"nextCursor":"x"})");
  const auto without_items = run_awaitable(backend.fetch_session_with_participants("s-1"));
  ASSERT_TRUE(without_items) << without_items.error().message();
  EXPECT_TRUE(without_items->participants.empty());
}

// There is no partial result: a fault in either answer fails the whole read. If the session can't
// be read, its participants aren't requested at all.
TEST_F(Sessions, FetchSessionWithParticipantsFailsWhole) {
  struct Case {
    std::string name;
    int session_status;
    std::string session;
    std::optional<std::string> participants;  // none: not asked for
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"session without id", 200, R"({"teamId":"t"})", std::nullopt, "missing field `id`"},
      {"session without team", 200, R"({"id":"s"})", std::nullopt, "missing field `teamId`"},
      {"session not an object", 200, "[]", std::nullopt, ""},
      {"session created at not a date", 200, R"({"id":"s","teamId":"t","createdAt":"soon"})", std::nullopt,
       ""},
      {"participant without actor", 200, R"({"id":"s","teamId":"t"})", R"({"items":[{"role":"x"}]})",
       "missing field `actorId`"},
      {"participant joined at not a date", 200, R"({"id":"s","teamId":"t"})",
       R"({"items":[{"actorId":"a","joinedAt":"later"}]})", ""},
      {"participant items null", 200, R"({"id":"s","teamId":"t"})", R"({"items":null})", ""},
      {"participants not an object", 200, R"({"id":"s","teamId":"t"})", R"(3)", "struct CloudParticipants"},
  };
  for (const Case& c : cases) {
    answer(c.session_status, c.session);
    // An answer is queued only if the second request is expected. One left unused would be taken
    // by the next case as its session.
    if (c.participants) answer(200, *c.participants);
    const auto read = run_awaitable(backend.fetch_session_with_participants("s-1"));
    ASSERT_NE(failed_with<Json>(read), nullptr) << c.name;
    EXPECT_NE(read.error().message().find(c.message_part), std::string::npos)
        << c.name << ": " << read.error().message();
  }
  // Reads the recorded requests anew on each call, so the same count can be taken again after
  // further reads.
  const auto participant_reads = [&] {
    int n = 0;
    for (const auto& sent : api_requests())
      if (sent.target.find("/participants") != std::string::npos) ++n;
    return n;
  };
  // Of the eight cases, four have a readable session and so go on to ask for participants.
  EXPECT_EQ(participant_reads(), 4);

  answer(404, R"({"error":{"code":"not_found","message":"no session"}})");
  ASSERT_NE(failed_with<NotFound>(run_awaitable(backend.fetch_session_with_participants("s-1"))), nullptr);
  // Still four, so a session that isn't found also ends the read after one request.
  EXPECT_EQ(participant_reads(), 4);

  answer(200, R"({"id":"s","teamId":"t"})");
  // The session itself was readable, but a 404 for its participants still fails the call. The
  // single field reads of a participant take that status as no value.
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.fetch_session_with_participants("s-1"))), nullptr);
}

// The limit is forced into 1 to 100 before it is sent: 0 becomes 1, 101 and the largest 32-bit
// value become 100, and 37 stays. A request above the cap gets a shorter page, not an error.
TEST_F(Sessions, ListActorSessionIdsSendsOneBoundedPage) {
  struct Case {
    std::uint32_t limit;
    std::optional<std::string> cursor;
    std::string target;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt, "/v1/sessions?teamId=t%201&limit=1&kind=regular"},
      {1, std::nullopt, "/v1/sessions?teamId=t%201&limit=1&kind=regular"},
      {37, std::nullopt, "/v1/sessions?teamId=t%201&limit=37&kind=regular"},
      {100, std::nullopt, "/v1/sessions?teamId=t%201&limit=100&kind=regular"},
      {101, std::nullopt, "/v1/sessions?teamId=t%201&limit=100&kind=regular"},
      {500, std::nullopt, "/v1/sessions?teamId=t%201&limit=100&kind=regular"},
      {4294967295u, std::nullopt, "/v1/sessions?teamId=t%201&limit=100&kind=regular"},
      {20, "", "/v1/sessions?teamId=t%201&limit=20&kind=regular"},
      {20, "c/2&x=1", "/v1/sessions?teamId=t%201&limit=20&kind=regular&cursor=c%2F2%26x%3D1"},
  };
  // The answer is the same for all cases, so it is set once as the default instead of being queued
  // in the loop.
  script.set_api_default(json(200, R"({"items":[]})"));
  for (const Case& c : cases) {
    std::optional<std::string_view> cursor;
    if (c.cursor) cursor = *c.cursor;
    const auto page = run_awaitable(backend.list_actor_session_ids("t 1", cursor, c.limit));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->first.empty());
    EXPECT_EQ(page->second, std::nullopt);
  }
  const auto sent = api_requests();
  // Guards the loop below, which pairs requests and cases by index.
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].method, "GET");
    EXPECT_EQ(sent[i].target, cases[i].target) << cases[i].limit;
    EXPECT_EQ(header_names(sent[i]), kGetHeaders);
  }
}

// `lastMessageAt` is handed on as text without being parsed, so even "not a date, kept" is
// accepted. An empty nextCursor is read as none, so a caller testing for a cursor won't take it
// for a further page.
TEST_F(Sessions, ListActorSessionIdsReadsThePage) {
  struct Case {
    std::string answer;
    ActorSessionPage page;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"id":"s-2","lastMessageAt":"not a date, kept"},{"id":"s-1","lastMessageAt":null}],)"
       R"("nextCursor":"c-2"})",
       {{{"s-2", "not a date, kept"}, {"s-1", std::nullopt}}, "c-2"}},
      {R"({"items":[{"id":"s-3","other":1}],"nextCursor":""})", {{{"s-3", std::nullopt}}, std::nullopt}},
      {R"({"items":[],"nextCursor":null})", {{}, std::nullopt}},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto page = run_awaitable(backend.list_actor_session_ids("t", std::nullopt, 10));
    ASSERT_TRUE(page) << c.answer << ": " << page.error().message();
    EXPECT_EQ(*page, c.page) << c.answer;
  }
}

// A page is read whole or not at all. A repeated `items` key is refused rather than letting one of
// the two lists win, and an item that isn't an object fails the page.
TEST_F(Sessions, ListActorSessionIdsFailsOnABrokenPage) {
  struct Case {
    std::string answer;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"({"nextCursor":"c"})", "missing field `items`"},
      {R"({"items":[{"lastMessageAt":"x"}]})", "missing field `id`"},
      {R"({"items":[],"items":[]})", "duplicate field `items`"},
      {R"({"items":[7]})", "struct ListItem"},
  };
  for (const Case& c : cases) {
    answer(200, c.answer);
    const auto page = run_awaitable(backend.list_actor_session_ids("t", std::nullopt, 10));
    ASSERT_NE(failed_with<Json>(page), nullptr) << c.answer;
    EXPECT_NE(page.error().message().find(c.message_part), std::string::npos)
        << c.answer << ": " << page.error().message();
  }
  // A 404 is a failure here, not an empty page.
  answer(404, "");
  EXPECT_NE(failed_with<NotFound>(run_awaitable(backend.list_actor_session_ids("t", std::nullopt, 10))),
            nullptr);
}

}  // namespace
}  // namespace keshd::backend::cloud_api
