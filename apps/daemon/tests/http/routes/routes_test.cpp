/*
 * Drives the daemon's HTTP routes through real requests and checks the answers along with what
 * reaches the loop behind them. Api starts a server on its own thread and keeps the receiving ends
 * of the queues, so a test plays the loop: it starts an answering coroutine on the server's
 * thread, makes the blocking call, then reads from the future what the coroutine was given. Most
 * refusals go through expect_problem(). Tokens come from session_token(), which trades the root
 * token for one with the wanted scopes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/channel.hpp"
#include "fakes/future_within.hpp"
#include "http/server/http_server_fixture.hpp"
#include "http/setup/onboarding_service.hpp"
#include "http/state/loop_requests.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/records/json_value.hpp"

// GCC 12 inlines Asio's coroutine frame allocation into the coroutines below
// and then reports its matching aligned delete as a mismatch; the pair is
// Asio's own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace keshd::http::routes {
namespace {

namespace asio = boost::asio;
using keshd::testing::get_within;
using server::testing::Answer;
using server::testing::call;
using server::testing::ServerThread;
using Json = quorval::records::JsonValue;

// Uses EXPECT because a fatal assertion needs a function that returns void. The fallback value
// only lets the caller go on after the failure is recorded.
Json json_of(const Answer& answer) {
  auto parsed = quorval::records::parse_json(answer.body);
  EXPECT_TRUE(parsed) << answer.head << "\n" << answer.body;
  return parsed ? *parsed : Json();
}

std::string bearer(const std::string& token) {
  return "Authorization: Bearer " + token;
}

constexpr const char* kJson = "Content-Type: application/json";

// An onboarding that answers as told and records the claims it was given.
class ScriptedOnboarding final : public setup::OnboardingService {
 public:
  // These fields are the script. claim() does not change `claimed` or `ids`, so a test that wants
  // the state after a claim sets them itself.
  bool claimed = false;
  std::optional<setup::OnboardedIdentity> ids;
  // Starts as an error, so a claim the test did not prepare for fails visibly instead of passing
  // as a success.
  std::expected<setup::ClaimedIdentity, std::string> claim_result = std::unexpected(std::string("unset"));
  std::vector<std::string> claims;

  asio::awaitable<std::expected<setup::ClaimedIdentity, std::string>> claim(std::string invite_url) override {
    // Recorded before the result is given, so a claim that ends in an error is counted too.
    claims.push_back(std::move(invite_url));
    co_return claim_result;
  }
  std::optional<setup::OnboardedIdentity> identity() const override { return ids; }
  bool is_claimed() const override { return claimed; }
};

// The HTTP API over the four queues into the loop, whose receiving ends the
// test keeps and answers on the server's thread.
struct Api {
  // Declared first and therefore destroyed last, after the handle and the queues below.
  ServerThread server;
  std::pair<core::sync::Sender<state::RegisterWorkspaceRequest>,
            core::sync::Receiver<state::RegisterWorkspaceRequest>>
      registrations = core::sync::channel<state::RegisterWorkspaceRequest>(16);
  std::pair<core::sync::Sender<state::LocalRpcRequest>, core::sync::Receiver<state::LocalRpcRequest>> rpc =
      core::sync::channel<state::LocalRpcRequest>(32);
  std::pair<core::sync::Sender<state::LocalLiveIngestRequest>,
            core::sync::Receiver<state::LocalLiveIngestRequest>>
      ingest = core::sync::channel<state::LocalLiveIngestRequest>(32);
  std::pair<core::sync::Sender<state::ConfigReloadRequest>, core::sync::Receiver<state::ConfigReloadRequest>>
      reloads = core::sync::channel<state::ConfigReloadRequest>(4);
  std::shared_ptr<ScriptedOnboarding> onboarding = std::make_shared<ScriptedOnboarding>();
  // Optional because the handle exists only once the spawn in the constructor has succeeded.
  std::optional<server::HttpHandle> handle;
  std::string root;

  // `with_loop` false: the daemon supplied none of the loop's queues.
  explicit Api(bool with_loop = true) {
    server::HttpServices services;
    // Without this block the services keep their empty defaults, and the onboarding is missing
    // along with the queues.
    if (with_loop) {
      // The sender is copied and Api keeps its own, so a queue does not close merely because the
      // server lets go of its copy.
      services.register_workspace = registrations.first;
      services.local_rpc = rpc.first;
      services.local_live_ingest = ingest.first;
      services.config_reload = reloads.first;
      services.onboarding = onboarding;
    }
    auto spawned = server.spawn(server.settings(), std::move(services));
    // A constructor cannot use a fatal assertion, so a failed start is thrown and ends the test
    // before any request is made.
    if (!spawned) throw std::runtime_error(spawned.error());
    handle.emplace(std::move(*spawned));
    // The root token is read from the token file the handle names, as the test does not choose it.
    root = quorval::fileio::read_text(handle->files().token_file).value();
  }
  // The body runs before any member is destroyed, so the server stops while the queues and the
  // onboarding it uses are still there.
  ~Api() {
    if (handle) server.shutdown(*handle);
  }

  std::uint16_t port() const { return handle->port(); }

  // `scopes_json` is pasted in as raw JSON: `["admin"]` makes the body `{"scopes":["admin"]}`. It
  // must therefore be a complete array, brackets and quotes included.
  std::string session_token(const std::string& scopes_json) {
    const Answer answer =
        call(port(), "POST", "/v1/auth/exchange", {bearer(root), kJson}, R"({"scopes":)" + scopes_json + "}");
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return json_of(answer).value("token", std::string());
  }

  // Runs `task` on the server's thread; its future.
  template <class T>
  std::future<T> on_server(asio::awaitable<T> task) {
    // The coroutine runs on the server's thread while the test's own thread is blocked in call().
    // An exception thrown in the task is rethrown when the future is read.
    return asio::co_spawn(server.io(), std::move(task), asio::use_future);
  }
};

// The loop's side, each taking what it needs by value (a coroutine keeps its
// parameters, not a lambda's captures).
asio::awaitable<std::string> answer_registration(core::sync::Receiver<state::RegisterWorkspaceRequest>* queue,
                                                 std::optional<std::string> reply) {
  // The queue is passed by pointer and has to outlive the coroutine; Api owns it. A closed queue
  // gives no request, and the marker returned below then fails the caller's comparison instead of
  // leaving it waiting.
  auto request = co_await queue->receive();
  if (!request) co_return std::string("<closed>");
  std::string path = request->path;
  // Without a reply the request is destroyed unanswered when the coroutine ends, which is how a
  // test plays a loop that drops it.
  if (reply) request->reply.send(std::move(*reply));
  co_return path;
}

asio::awaitable<std::string> answer_rpc(core::sync::Receiver<state::LocalRpcRequest>* queue,
                                        std::expected<state::Bytes, std::string> reply) {
  auto request = co_await queue->receive();
  if (!request) co_return std::string("<closed>");
  // Copied by range, so zero bytes in the request survive.
  std::string got(request->request.begin(), request->request.end());
  request->reply.send(std::move(reply));
  co_return got;
}

asio::awaitable<std::string> answer_ingest(core::sync::Receiver<state::LocalLiveIngestRequest>* queue) {
  auto request = co_await queue->receive();
  if (!request) co_return std::string("<closed>");
  request->reply.send({});
  // Session and payload are joined so that one comparison checks both, as in "s-1|env".
  co_return request->session_id + "|" + std::string(request->payload.begin(), request->payload.end());
}

// Checks the full form of a refusal: the status line, the problem media type, and the `code` and
// `detail` members. A member the body lacks reads as an empty string and so fails the comparison.
void expect_problem(const Answer& answer, unsigned status, const std::string& code,
                    const std::string& detail) {
  EXPECT_EQ(answer.status, status) << answer.head << "\n" << answer.body;
  EXPECT_EQ(answer.header("content-type"), "application/problem+json") << answer.head;
  const Json body = json_of(answer);
  EXPECT_EQ(body.value("code", std::string()), code) << answer.body;
  EXPECT_EQ(body.value("detail", std::string()), detail) << answer.body;
}

// Every route that reaches the loop refuses a caller without a session token
// holding its scope, and nothing reaches the loop.
TEST(HttpRoutesTest, LoopRoutesRefuseCallersWithoutALiveTokenOfTheirScope) {
  Api api;
  // A live token with real scopes, yet none that the routes below ask for, so it gets past the
  // token check and fails on the scope alone.
  const std::string read_only = api.session_token(R"(["workspace:read","sessions:read"])");
  // `extra` holds headers the route needs besides the caller's own, and `scope` is the one the 403
  // detail has to name.
  struct Route {
    const char* method;
    const char* target;
    std::vector<std::string> extra;
    const char* body;
    const char* scope;
  };
  const Route routes[] = {
      {"POST", "/v1/workspaces", {kJson}, R"({"path":"/tmp"})", "workspace:write"},
      {"POST", "/v1/rpc", {}, "x", "sessions:write"},
      {"POST", "/v1/session-live/ingest?session_id=s1", {}, "x", "sessions:write"},
      {"POST", "/v1/config/reload", {}, "", "admin"},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.target);
    struct Caller {
      const char* name;
      std::vector<std::string> headers;
      unsigned status;
      std::string code;
      std::string detail;
    };
    // The root token gets the same answer as an unknown one: it is good for the exchange, not for
    // these routes. Only the last caller is known to the server, hence 403 instead of 401.
    const Caller callers[] = {
        {"no token", {}, 401, "unauthorized", "missing bearer token"},
        {"unknown token", {bearer("not-a-token")}, 401, "unauthorized", "invalid or expired token"},
        {"root token", {bearer(api.root)}, 401, "unauthorized", "invalid or expired token"},
        {"other scheme",
         {"Authorization: Basic " + api.root},
         401,
         "unauthorized",
         "authorization header must use Bearer scheme"},
        {"scope not held",
         {bearer(read_only)},
         403,
         "forbidden",
         std::string("missing required scope: ") + route.scope},
    };
    for (const Caller& caller : callers) {
      SCOPED_TRACE(caller.name);
      std::vector<std::string> headers = caller.headers;
      headers.insert(headers.end(), route.extra.begin(), route.extra.end());
      // Four routes with five callers each make 20 requests. Each is otherwise well formed, so the
      // refusal can only come from the caller's headers.
      const Answer answer = call(api.port(), route.method, route.target, headers, std::string(route.body));
      expect_problem(answer, caller.status, caller.code, caller.detail);
      // HTTP requires a 401 to carry a challenge that names the scheme to use; a 403 has no such
      // need.
      if (caller.status == 401) {
        EXPECT_EQ(answer.header("www-authenticate"), "Bearer realm=\"keshd\"");
      }
    }
  }
  // Looking once at the end is enough: nothing in this test receives, so a request let through by
  // any of the calls would still be queued.
  EXPECT_FALSE(api.registrations.second.try_receive());
  EXPECT_FALSE(api.rpc.second.try_receive());
  EXPECT_FALSE(api.ingest.second.try_receive());
  EXPECT_FALSE(api.reloads.second.try_receive());
}

TEST(HttpRoutesTest, TheExchangeTakesOnlyTheRootTokenAndChecksWhatItGrants) {
  Api api;
  const std::string session = api.session_token(R"(["admin"])");
  // Even a live session token with the admin scope cannot be traded for another token.
  expect_problem(call(api.port(), "POST", "/v1/auth/exchange", {bearer(session), kJson}, "{}"), 401,
                 "unauthorized", "invalid root token");
  struct Case {
    const char* body;
    const char* detail;
  };
  // The second case has two mistakes and expects the scope to be reported, which fixes the order
  // of the checks; it also shows that scope names are case sensitive. The values 0 and 86401 lie
  // just outside the allowed range of 1 to 86400. In the last case the adjacent literals join into
  // one body.
  const Case refused[] = {
      {R"({"scopes":["ai:invoke"]})", "unknown scope: ai:invoke"},
      {R"({"scopes":["Admin"],"ttl_seconds":0})", "unknown scope: Admin"},
      {R"({"ttl_seconds":0})", "ttl_seconds must be between 1 and 86400"},
      {R"({"ttl_seconds":86401})", "ttl_seconds must be between 1 and 86400"},
      {R"({"label":")"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       R"("})",
       "label too long (max 128 chars)"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    expect_problem(
        call(api.port(), "POST", "/v1/auth/exchange", {bearer(api.root), kJson}, std::string(c.body)), 422,
        "validation_failed", c.detail);
  }
  // An empty object is a valid request, and what follows are the defaults it gets.
  const Answer granted = call(api.port(), "POST", "/v1/auth/exchange", {bearer(api.root), kJson}, "{}");
  ASSERT_EQ(granted.status, 200u) << granted.body;
  const Json body = json_of(granted);
  EXPECT_EQ(body["token"].get<std::string>().size(), 43u);
  EXPECT_EQ(body["token_id"].get<std::string>().size(), 36u);
  // The default grant has neither `workspace:write` nor `admin`, so a caller has to ask for those
  // by name. The order of the list is part of the comparison.
  EXPECT_EQ(body["scopes"],
            Json::parse(R"(["sessions:read","sessions:write","events:read","workspace:read"])"));
  // The Z suffix marks the time as UTC.
  EXPECT_TRUE(body["expires_at"].get<std::string>().ends_with("Z"));
  // The token and the body are fine here; the content type alone causes the 415.
  EXPECT_EQ(
      call(api.port(), "POST", "/v1/auth/exchange", {bearer(api.root), "Content-Type: text/plain"}, "{}")
          .status,
      415u);
}

// A registration reaches the loop's queue with its path trimmed, and the
// loop's JSON reply comes back as the answer.
TEST(HttpRoutesTest, AWorkspaceRegistrationReachesTheLoopAndItsReplyComesBack) {
  Api api;
  const std::string token = api.session_token(R"(["workspace:write"])");
  // `body_or_detail` is the whole answer body for a 200 and the problem's detail for any other
  // status.
  struct Case {
    const char* name;
    std::string reply;
    unsigned status;
    std::string body_or_detail;
  };
  // The second case has a number for `workspace_id` and lacks the other two members, and all three
  // come out as empty strings rather than as an error. The last two differ in how far the reply
  // can be read: an object without a result gets its own message, an array only the general one.
  const Case cases[] = {
      {"added", R"({"ok":true,"result":{"workspace_id":"w1","path":"/srv/a","display_name":"a"}})", 200,
       R"({"workspace_id":"w1","path":"/srv/a","display_name":"a"})"},
      {"result members not strings", R"({"ok":true,"result":{"workspace_id":7}})", 200,
       R"({"workspace_id":"","path":"","display_name":""})"},
      {"refused by the loop", R"({"ok":false,"error":"path is not a directory: /srv/a"})", 500,
       "path is not a directory: /srv/a"},
      {"no result", R"({"ok":true})", 500, "actor reply missing result"},
      {"not an object", R"([1])", 500, "workspace registration failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Started before the call, because call() blocks until the answer is there and the answer
    // waits for this reply.
    auto loop = api.on_server(answer_registration(&api.registrations.second, c.reply));
    // In the raw string `\n` is a JSON escape, so the decoded path is two blanks, "/srv/a", a
    // blank and a newline, and the loop gets "/srv/a". The unknown member `x` does no harm.
    const Answer answer =
        call(api.port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":"  /srv/a \n","x":1})");
    EXPECT_EQ(get_within(loop, "the registration at the loop"), "/srv/a");
    if (c.status == 200) {
      EXPECT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(answer.body, c.body_or_detail);
    } else {
      expect_problem(answer, c.status, "internal", c.body_or_detail);
    }
  }
  // A request the loop drops unanswered.
  auto dropped = api.on_server(answer_registration(&api.registrations.second, std::nullopt));
  // The null reply above lets the request die unanswered. The route notices this and answers with
  // a 500 instead of waiting on.
  expect_problem(call(api.port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":"/srv/a"})"),
                 500, "internal", "daemon actor dropped the request");
  EXPECT_EQ(get_within(dropped, "the dropped registration at the loop"), "/srv/a");
  // No coroutine stands ready here, so the refusal has to come before the queue: a path of blanks
  // is empty once trimmed.
  expect_problem(call(api.port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":"   "})"), 422,
                 "validation_failed", "path must not be empty");
}

TEST(HttpRoutesTest, RpcAndLiveIngestCarryTheirBytesToTheLoopAndBack) {
  Api api;
  const std::string token = api.session_token(R"(["sessions:write"])");

  auto rpc_loop = api.on_server(answer_rpc(&api.rpc.second, state::Bytes{'o', 'k', 0, 1}));
  // The length is given so that the payload is exactly these 4 bytes, which the loop must receive
  // unchanged.
  const Answer rpc = call(api.port(), "POST", "/v1/rpc", {bearer(token)}, std::string("\x0a\x02id", 4));
  EXPECT_EQ(get_within(rpc_loop, "the rpc request at the loop"), std::string("\x0a\x02id", 4));
  EXPECT_EQ(rpc.status, 200u);
  EXPECT_EQ(rpc.header("content-type"), "application/x-protobuf");
  EXPECT_EQ(rpc.header("cache-control"), "no-store");
  // Without the length the string would end at the zero byte and the check would compare only
  // "ok".
  EXPECT_EQ(rpc.body, std::string("ok\0\1", 4));

  auto rpc_error = api.on_server(
      answer_rpc(&api.rpc.second, std::unexpected(std::string("failed to decode RpcRequest: bad"))));
  // An error from the loop counts as the caller's mistake: it becomes a 422 with the loop's text
  // behind a fixed prefix.
  expect_problem(call(api.port(), "POST", "/v1/rpc", {bearer(token)}, std::string("zz")), 422,
                 "validation_failed", "rpc dispatch failed: failed to decode RpcRequest: bad");
  EXPECT_EQ(get_within(rpc_error, "the refused rpc request at the loop"), "zz");
  // An empty body is refused with no coroutine waiting, so it does not get as far as the loop.
  expect_problem(call(api.port(), "POST", "/v1/rpc", {bearer(token)}, std::string()), 422,
                 "validation_failed", "empty rpc payload");

  auto ingest_loop = api.on_server(answer_ingest(&api.ingest.second));
  // In the query `%20` and `+` both decode to a blank, so the session id is " s-1 " and reaches
  // the loop as "s-1". The parameter `x` in front of it is passed over.
  const Answer ingested = call(api.port(), "POST", "/v1/session-live/ingest?x=1&session_id=%20s-1+",
                               {bearer(token)}, std::string("env"));
  EXPECT_EQ(get_within(ingest_loop, "the live ingest at the loop"), "s-1|env");
  // The status is 202 with an empty body, unlike the rpc route, which hands back the loop's bytes
  // with a 200.
  EXPECT_EQ(ingested.status, 202u) << ingested.body;
  EXPECT_EQ(ingested.body, "");

  // The lone `+` decodes to a blank and is trimmed to nothing, which is a 422. Leaving the
  // parameter out altogether, as in the next call, is a 400.
  expect_problem(
      call(api.port(), "POST", "/v1/session-live/ingest?session_id=+", {bearer(token)}, std::string("e")),
      422, "validation_failed", "session_id is required");
  EXPECT_EQ(call(api.port(), "POST", "/v1/session-live/ingest", {bearer(token)}, std::string("e")).status,
            400u);
  expect_problem(
      call(api.port(), "POST", "/v1/session-live/ingest?session_id=s", {bearer(token)}, std::string()), 422,
      "validation_failed", "empty live envelope payload");
}

TEST(HttpRoutesTest, AChannelReloadIsQueuedForTheLoop) {
  Api api;
  const std::string admin = api.session_token(R"(["admin"])");
  // Nobody receives from the queue during this call, so the 200 shows that the route answers once
  // the request is queued and does not wait for the loop.
  const Answer answer = call(api.port(), "POST", "/v1/config/reload", {bearer(admin)}, std::string());
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"reloaded":true})");
  EXPECT_TRUE(api.reloads.second.try_receive());
  // The second look finds the queue empty: one call queues one reload.
  EXPECT_FALSE(api.reloads.second.try_receive());
}

// Without the loop's queues (or with them closed) the routes say so.
TEST(HttpRoutesTest, MissingOrClosedLoopQueuesAreRefused) {
  {
    // Tokens can still be exchanged, since the exchange needs nothing from the loop.
    Api api(/*with_loop=*/false);
    const std::string token = api.session_token(R"(["workspace:write","sessions:write","admin"])");
    expect_problem(call(api.port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":"/a"})"),
                   503, "runtime_unavailable", "workspace registration not available");
    // The body is empty and the answer is still 503, not the 422 an empty payload gets elsewhere:
    // the missing queue is checked before the payload.
    expect_problem(call(api.port(), "POST", "/v1/rpc", {bearer(token)}, std::string()), 503,
                   "runtime_unavailable", "local rpc bridge not attached (daemon actor loop not running)");
    expect_problem(
        call(api.port(), "POST", "/v1/session-live/ingest?session_id=s", {bearer(token)}, std::string("e")),
        503, "runtime_unavailable", "local live-ingest bridge not attached (daemon actor loop not running)");
    expect_problem(call(api.port(), "POST", "/v1/config/reload", {bearer(token)}, std::string()), 503,
                   "runtime_unavailable", "no daemon actor loop behind this HTTP server");
    // The status needs neither a token nor an onboarding, and without one it reports an unclaimed
    // daemon.
    const Answer status = call(api.port(), "GET", "/v1/setup/status");
    EXPECT_EQ(status.body, R"({"claimed":false,"actorId":null,"teamId":null})");
    expect_problem(
        call(api.port(), "POST", "/v1/setup/claim", {bearer(api.root), kJson}, R"({"inviteUrl":"u"})"), 503,
        "runtime_unavailable", "no daemon actor loop behind this HTTP server");
  }
  {
    Api api;
    const std::string token = api.session_token(R"(["workspace:write","sessions:write","admin"])");
    { auto closed = std::move(api.registrations.second); }
    { auto closed = std::move(api.rpc.second); }
    { auto closed = std::move(api.ingest.second); }
    { auto closed = std::move(api.reloads.second); }
    // Each block above moves a receiver into a local that dies at once, which closes the queue
    // while the server still holds a sender. The details therefore differ from those for a queue
    // that was never supplied.
    expect_problem(call(api.port(), "POST", "/v1/workspaces", {bearer(token), kJson}, R"({"path":"/a"})"),
                   503, "runtime_unavailable", "daemon actor unavailable");
    // The payload is not empty this time, because with a queue attached an empty one would be
    // refused as a 422 first.
    expect_problem(call(api.port(), "POST", "/v1/rpc", {bearer(token)}, std::string("x")), 503,
                   "runtime_unavailable", "daemon actor loop unavailable (rpc bridge closed)");
    expect_problem(
        call(api.port(), "POST", "/v1/session-live/ingest?session_id=s", {bearer(token)}, std::string("e")),
        503, "runtime_unavailable", "daemon actor loop unavailable (live-ingest bridge closed)");
    // A closed reload queue is a 500 `internal`, where the other three routes answer 503.
    expect_problem(call(api.port(), "POST", "/v1/config/reload", {bearer(token)}, std::string()), 500,
                   "internal", "daemon loop is gone");
  }
}

TEST(HttpRoutesTest, TheSetupRoutesReachTheOnboarding) {
  Api api;
  EXPECT_EQ(call(api.port(), "GET", "/v1/setup/status").body,
            R"({"claimed":false,"actorId":null,"teamId":null})");

  // Only the root token claims; a session token, even an admin one, is refused.
  const std::string admin = api.session_token(R"(["admin"])");
  expect_problem(call(api.port(), "POST", "/v1/setup/claim", {bearer(admin), kJson}, R"({"inviteUrl":"u"})"),
                 401, "unauthorized", "invalid root token");

  // Set between calls, when no claim is running, because the server's thread reads these fields.
  api.onboarding->claim_result = std::unexpected(std::string("cloud api claim failed (400): nope"));
  expect_problem(call(api.port(), "POST", "/v1/setup/claim", {bearer(api.root), kJson},
                      R"({"inviteUrl":"quorval://invite?token=t"})"),
                 422, "validation_failed", "invite claim failed: cloud api claim failed (400): nope");

  api.onboarding->claim_result =
      setup::ClaimedIdentity{.actor_id = "a1", .team_id = "t1", .display_name = "Ada"};
  // The same invite as in the refused attempt: a failed claim does not stop the next one.
  const Answer claimed = call(api.port(), "POST", "/v1/setup/claim", {bearer(api.root), kJson},
                              R"({"inviteUrl":"quorval://invite?token=t"})");
  EXPECT_EQ(claimed.status, 200u) << claimed.body;
  EXPECT_EQ(claimed.body, R"({"actorId":"a1","teamId":"t1","displayName":"Ada","requiresRestart":true})");
  // Two entries, one for the refused claim and one for the granted one. The attempt with the admin
  // token was turned away earlier and left none.
  EXPECT_EQ(api.onboarding->claims,
            (std::vector<std::string>{"quorval://invite?token=t", "quorval://invite?token=t"}));

  // The scripted onboarding does not learn from its own claim, so the claimed state is set by
  // hand.
  api.onboarding->claimed = true;
  api.onboarding->ids = setup::OnboardedIdentity{.actor_id = "a1", .team_id = "t1"};
  EXPECT_EQ(call(api.port(), "GET", "/v1/setup/status").body,
            R"({"claimed":true,"actorId":"a1","teamId":"t1"})");
  expect_problem(
      call(api.port(), "POST", "/v1/setup/claim", {bearer(api.root), kJson}, R"({"inviteUrl":"u"})"), 409,
      "conflict", "daemon is already onboarded; re-onboard with `keshd init <invite-url>` and restart");
  // Still the two claims from before: the 409 is decided by the claimed state and the invite is
  // not passed on.
  EXPECT_EQ(api.onboarding->claims.size(), 2u);
}

TEST(HttpRoutesTest, AKnownPathWithAnotherMethodIs405WithItsAllowHeader) {
  Api api;
  // No token is sent and the answer is 405, not 401, so the method is checked before the caller.
  const Answer answer = call(api.port(), "GET", "/v1/workspaces");
  EXPECT_EQ(answer.status, 405u);
  EXPECT_EQ(answer.header("allow"), "POST");
  EXPECT_EQ(answer.body, "");
  const Answer status = call(api.port(), "POST", "/v1/setup/status", {}, std::string());
  EXPECT_EQ(status.status, 405u);
  // A GET route also allows HEAD, so both are listed.
  EXPECT_EQ(status.header("allow"), "GET,HEAD");
  // A trailing slash makes another path, which no route knows, hence 404 rather than 405.
  EXPECT_EQ(call(api.port(), "GET", "/v1/workspaces/").status, 404u);
}

}  // namespace
}  // namespace keshd::http::routes

#pragma GCC diagnostic pop
