// Chat gateway sessions and external actors against a loopback cloud: the
// exact request of each operation and how its answers are read.

#include <gtest/gtest.h>

#include <functional>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "backend/records/sessions.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Drives the gateway-session and external-actor calls of one CloudApiBackend against the fixture's
// loopback server, checking both what is sent and the value or error text that is read back. Each
// test queues canned answers on script, runs the awaitable to its end and then looks at the result
// or at the requests the server recorded; an answer queued after the call would come too late.
// Table tests reuse one backend for all rows, so answers and calls are paired purely by order.
// failure() flattens results of unlike types to one string, so a single table can hold calls to
// different operations.
template <class T>
std::string failure(const std::expected<T, BackendError>& result) {
  // Success maps to a fixed word that matches none of the expected error texts, so a call that
  // wrongly succeeds shows as a mismatch instead of reading the error of a result that holds none.
  return result ? "success" : result.error().message();
}

class GatewaySessions : public CloudTest {
 protected:
  // GoogleTest builds a new fixture object for each test, so a token cached in one test does not
  // carry over to the next. The initializer runs after the CloudTest base is constructed and
  // before SetUp().
  CloudApiBackend backend = make_backend();

  // The one API request sent so far (refreshes aside).
  RecordedRequest only_request() const {
    // The backend fetches a token by itself before its first call, and that refresh lands on the
    // same server, so it has to be filtered out before counting.
    std::vector<RecordedRequest> api;
    for (auto& request : cloud.requests())
      if (request.target != kRefreshPath) api.push_back(request);
    // ASSERT_EQ cannot be used in a function that returns a value. The check is therefore
    // non-fatal, and the fallback below keeps front() off an empty vector; the caller then
    // compares against a blank request.
    EXPECT_EQ(api.size(), 1u);
    return api.empty() ? RecordedRequest{} : api.front();
  }
};

// The body is compared as text, so key order and spacing count. The expected token is the first
// one issued, which holds only while the backend has refreshed once; after a second refresh the
// header would carry AT-SECRET-2.
void expect_plain_post(const RecordedRequest& request, std::string_view target, std::string_view body) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, target);
  EXPECT_EQ(request.body, body);
  EXPECT_EQ(request.header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // header() returns an optional, so this demands that the header is absent; one sent with an
  // empty value would still fail.
  EXPECT_FALSE(request.header("idempotency-key"));
}

TEST_F(GatewaySessions, UpsertExternalActorSendsTheCallersTeamAndReadsTheActorId) {
  // The extra key must be ignored. On the way out, the quote inside the source id must be escaped
  // and the empty display name must still be written, not dropped.
  script.enqueue_api(json(200, R"({"actorId":"act-9","extra":true})"));
  auto actor = run_awaitable(backend.rpc_upsert_external_actor("team-chat", "discord", "u\"1", ""));
  ASSERT_TRUE(actor) << actor.error().message();
  EXPECT_EQ(*actor, "act-9");
  expect_plain_post(only_request(), "/v1/actors/external",
                    R"({"teamId":"team-chat","source":"discord","sourceId":"u\"1","displayName":""})");
}

TEST_F(GatewaySessions, EnsureWritesBothListsInOrderAndReadsTheThreeValues) {
  script.enqueue_api(json(200, R"({"sessionId":"s-1","gatewaySessionId":"g-1","created":true})"));
  // The owners are deliberately out of alphabetical order: a client that sorted them or passed
  // them through a set would send o-1 first and fail the body check.
  const std::vector<std::string> owners = {"o-2", "o-1"};
  auto ensured = run_awaitable(backend.rpc_ensure_gateway_session(
      "team-chat", "discord:c-1", "Chat", "agent-1", owners, std::vector<std::string>{"p-1"}));
  ASSERT_TRUE(ensured) << ensured.error().message();
  EXPECT_EQ(*ensured, (EnsuredGatewaySession{"s-1", "g-1", true}));
  expect_plain_post(
      only_request(), "/v1/sessions/gateway/ensure",
      R"({"teamId":"team-chat","binding":"discord:c-1","title":"Chat","primaryAgentActorId":"agent-1",)"
      R"("ownerMemberActorIds":["o-2","o-1"],"participantActorIds":["p-1"]})");
}

TEST_F(GatewaySessions, EnsureWithEmptyListsWritesEmptyArrays) {
  script.enqueue_api(json(200, R"({"sessionId":"s-1","gatewaySessionId":"g-1","created":false})"));
  auto ensured = run_awaitable(backend.rpc_ensure_gateway_session("t", "b", "", "", {}, {}));
  ASSERT_TRUE(ensured) << ensured.error().message();
  // Element 2 of the tuple is created. The test above expects true from its answer and this one
  // false, so a constant could not satisfy both.
  EXPECT_FALSE(std::get<2>(*ensured));
  EXPECT_EQ(only_request().body, R"({"teamId":"t","binding":"b","title":"","primaryAgentActorId":"",)"
                                 R"("ownerMemberActorIds":[],"participantActorIds":[]})");
}

// The answers all have status 200, so the failure must come from reading the body and not from the
// status.
TEST_F(GatewaySessions, AnswersThatDoNotReadFailToDecode) {
  struct Case {
    const char* name;
    std::function<std::string(CloudApiBackend&)> call;
    std::string answer;
    std::string error_start;
  };
  // Null is not the same as absent. Here items, title and attached fail when null, while other
  // tests accept {} for a listing or an attach and a row with no title. A repeated key is an error
  // too, rather than the last value winning.
  const std::vector<Case> cases = {
      {"ensure without created",
       [](CloudApiBackend& b) {
         return failure(run_awaitable(b.rpc_ensure_gateway_session("t", "b", "", "", {}, {})));
       },
       R"({"sessionId":"s","gatewaySessionId":"g"})", "json error: missing field `created`"},
      {"upsert without actorId",
       [](CloudApiBackend& b) {
         return failure(run_awaitable(b.rpc_upsert_external_actor("t", "s", "i", "n")));
       },
       "{}", "json error: missing field `actorId`"},
      {"listing with null items",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_list_gateway_sessions("t", "k", 5))); },
       R"({"items":null})", "json error: "},
      {"listing row without sessionId",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_list_gateway_sessions("t", "k", 5))); },
       R"({"items":[{"title":"x"}]})", "json error: missing field `sessionId`"},
      {"listing row with null title",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_list_gateway_sessions("t", "k", 5))); },
       R"({"items":[{"sessionId":"s","title":null}]})", "json error: "},
      {"attach with null attached",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_attach_gateway_session("b", "s"))); },
       R"({"attached":null})", "json error: "},
      {"detach with a key twice",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_detach_gateway_session("a"))); },
       R"({"detached":true,"detached":false})", "json error: duplicate field `detached`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(json(200, c.answer));
    const std::string error = c.call(backend);
    // Only the start is compared, so any detail after the named field is left open. The null rows
    // pin no more than the "json error: " prefix.
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
}

TEST_F(GatewaySessions, NotFoundIsAnErrorForEveryOperationButTheAcpLookup) {
  const std::vector<std::pair<const char*, std::function<std::string(CloudApiBackend&)>>> cases = {
      {"upsert",
       [](CloudApiBackend& b) {
         return failure(run_awaitable(b.rpc_upsert_external_actor("t", "s", "i", "n")));
       }},
      {"ensure",
       [](CloudApiBackend& b) {
         return failure(run_awaitable(b.rpc_ensure_gateway_session("t", "b", "", "", {}, {})));
       }},
      {"attach",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_attach_gateway_session("b", "s"))); }},
      {"detach",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_detach_gateway_session("a"))); }},
      {"list",
       [](CloudApiBackend& b) { return failure(run_awaitable(b.rpc_list_gateway_sessions("t", "k", 1))); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    // The text is built from the envelope's message and the code "gone" is left out of it: "no
    // such chat" becomes "not found: no such chat".
    script.enqueue_api(json(404, R"({"error":{"code":"gone","message":"no such chat"}})"));
    EXPECT_EQ(call(backend), "not found: no such chat");
  }
}

TEST_F(GatewaySessions, AttachResults) {
  struct Case {
    std::string answer;
    std::optional<std::string> result;
  };
  // When attached is false or missing the result is nullopt, even if an acpSessionId came along.
  // Once attached is true, a missing or null id becomes an empty string instead, so callers can
  // still tell attached from not attached.
  const std::vector<Case> cases = {
      {R"({"attached":false,"acpSessionId":"s1"})", std::nullopt},
      {"{}", std::nullopt},
      {R"({"attached":true})", ""},
      {R"({"attached":true,"acpSessionId":null})", ""},
      {R"({"attached":true,"acpSessionId":"s1"})", "s1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    script.enqueue_api(json(200, c.answer));
    // The space and the slash travel inside a JSON body and must arrive unchanged, unlike the
    // query values of the listing, which are percent-encoded.
    auto attached = run_awaitable(backend.rpc_attach_gateway_session("discord:c 1", "s/2"));
    ASSERT_TRUE(attached) << attached.error().message();
    // The value is itself an optional; the ASSERT above only proves that the call did not fail.
    EXPECT_EQ(*attached, c.result);
  }
  const auto sent = requests_to("/v1/sessions/gateway/attach");
  // This stops the test before sent[0] could index an empty vector. All rows send the same
  // arguments, so checking the first body is enough.
  ASSERT_EQ(sent.size(), cases.size());
  expect_plain_post(sent[0], "/v1/sessions/gateway/attach", R"({"binding":"discord:c 1","sessionId":"s/2"})");
}

TEST_F(GatewaySessions, DetachResults) {
  // A missing detached reads as false and the unknown key x is ignored.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", false}, {R"({"detached":false})", false}, {R"({"detached":true,"x":1})", true}};
  for (const auto& [answer, detached] : cases) {
    SCOPED_TRACE(answer);
    script.enqueue_api(json(200, answer));
    auto result = run_awaitable(backend.rpc_detach_gateway_session("acp-1"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, detached);
  }
  const auto sent = requests_to("/v1/sessions/gateway/detach");
  ASSERT_EQ(sent.size(), cases.size());
  expect_plain_post(sent[0], "/v1/sessions/gateway/detach", R"({"acpSessionId":"acp-1"})");
}

TEST_F(GatewaySessions, ListingEncodesTheQueryValues) {
  struct Case {
    std::string team_id;
    std::string gateway_key;
    std::uint32_t limit;
    std::string target;
  };
  // Letters, digits and - . _ ~ pass through; other bytes become % and two upper-case hex digits.
  // A space is %20, a literal + must be %2B because many query readers take a bare + for a space,
  // and é is encoded per UTF-8 byte, C3 A9 giving %C3%A9. A limit of 0 is sent rather than left
  // out, and 4294967295 is the largest uint32, which a signed 32-bit conversion would turn
  // negative.
  const std::vector<Case> cases = {
      {"team-1", "a b&c/d+e", 20, "/v1/sessions/gateway?teamId=team-1&gatewayKey=a%20b%26c%2Fd%2Be&limit=20"},
      {"t 2", "Az09-._~", 0, "/v1/sessions/gateway?teamId=t%202&gatewayKey=Az09-._~&limit=0"},
      {"t", "\xC3\xA9:#?=", 4294967295u,
       "/v1/sessions/gateway?teamId=t&gatewayKey=%C3%A9%3A%23%3F%3D&limit=4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // A missing items key counts as an empty listing, so {} is a sufficient answer here.
    script.enqueue_api(json(200, "{}"));
    auto rows = run_awaitable(backend.rpc_list_gateway_sessions(c.team_id, c.gateway_key, c.limit));
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_TRUE(rows->empty());
    // The server keeps the requests of earlier rows, but each row has its own target, so matching
    // the full target with its query singles out this one.
    const auto sent = requests_to(c.target);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].body, "");
  }
}

TEST_F(GatewaySessions, ListingReadsTheRowsInOrder) {
  // The ids come as s-2, s-1, s-3 to show that the cloud's order is kept. A null or missing
  // acpSessionId becomes nullopt, a missing title is empty and a missing isCurrent is false; x and
  // nextCursor are ignored.
  script.enqueue_api(json(200,
                          R"({"items":[)"
                          R"({"sessionId":"s-2","acpSessionId":"a-2","title":"Two","isCurrent":true,"x":1},)"
                          R"({"sessionId":"s-1","acpSessionId":null},)"
                          R"({"sessionId":"s-3"}],"nextCursor":"c"})"));
  auto rows = run_awaitable(backend.rpc_list_gateway_sessions("t", "k", 3));
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows,
            (std::vector<records::GatewaySessionRow>{
                {.session_id = "s-2", .acp_session_id = "a-2", .title = "Two", .is_current = true},
                {.session_id = "s-1", .acp_session_id = std::nullopt, .title = "", .is_current = false},
                {.session_id = "s-3", .acp_session_id = std::nullopt, .title = "", .is_current = false},
            }));
  // One request, no paging after a cursor.
  EXPECT_EQ(requests_to("/v1/sessions/gateway?teamId=t&gatewayKey=k&limit=3").size(), 1u);
}

TEST_F(GatewaySessions, AcpLookupChoosesTheKey) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::string outcome;  // "none", "s|key", "s|<none>", or an error text
  };
  const std::vector<Case> cases = {
      {"404 is none", json(404, ""), "none"},
      {"500 is the pipeline's error", json(500, ""),
       "cloud_api provider error: None: Cloud API request failed with status 500 Internal Server Error"},
      {"empty gateway key falls back",
       json(200, R"({"sessionId":"s","gatewaySessionId":"g","gatewayKey":""})"), "s|g"},
      {"gateway key wins", json(200, R"({"sessionId":"s","gatewaySessionId":"g","gatewayKey":"k"})"), "s|k"},
      {"only the session", json(200, R"({"sessionId":"s"})"), "s|<none>"},
      {"nulls", json(200, R"({"sessionId":"s","gatewaySessionId":null,"gatewayKey":null})"), "s|<none>"},
      {"empty gateway session id kept", json(200, R"({"sessionId":"s","gatewaySessionId":""})"), "s|"},
      {"no session id", json(200, R"({"gatewayKey":"k"})"), "json error: missing field `sessionId`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(c.answer);
    // One id covers a space, a slash and a two-byte letter. The slash must leave as %2F, or it
    // would split the id into two path segments.
    auto found = run_awaitable(backend.get_gateway_session_by_acp_id("acp 1/é"));
    std::string outcome;
    // The result nests three levels: an expected, holding an optional pair, whose second is
    // optional again. Each level may only be read after the one outside it has been checked, so
    // the order of these branches matters.
    if (!found) {
      outcome = found.error().message();
    } else if (!*found) {
      outcome = "none";
    } else {
      outcome = (*found)->first + "|" + (*found)->second.value_or("<none>");
    }
    if (c.outcome.starts_with("json error: ")) {
      EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
  }
  const auto sent = requests_to("/v1/sessions/by-acp/acp%201%2F%C3%A9");
  // Eight calls made eight requests to one target, so the 500 was not retried.
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "GET");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
