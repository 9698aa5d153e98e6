// The client's identity and credential operations, and the pass-through
// request, against a loopback cloud.

#include <gtest/gtest.h>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "backend/cloud_reply.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;
using quorval::records::JsonValue;

// Exercises the backend's identity getters, its access-token cache and cloud_request, which sends
// a caller's method, path and JSON body under the backend's own bearer token. A token is fetched
// when none is cached and then reused, and invalidate_cached_credential drops it, so refresh
// counts and the number at the end of a token show what was cached. The last test sets up its own
// servers and certificate authorities to follow a resend after a failed TLS check. header_names()
// keeps the recorded order and letter case, which lets a test pin the exact header list.
std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(name);
  return names;
}

// Unlike the gateway fixture this holds no backend: the tests build their own, because some need a
// changed configuration or a log capture in place first.
class CloudIdentity : public CloudTest {};

TEST_F(CloudIdentity, AnswersItsIdentityFromTheConfiguration) {
  // Trailing slashes are removed however many there are, but the path before them stays, so a base
  // ending in /api/// becomes one ending in /api.
  const std::vector<std::pair<std::string, std::string>> bases = {
      {"https://cloud.quorval.test", "https://cloud.quorval.test"},
      {"https://cloud.quorval.test/", "https://cloud.quorval.test"},
      {"https://cloud.quorval.test/api///", "https://cloud.quorval.test/api"},
  };
  for (const auto& [url, base] : bases) {
    ProviderConfig with_base = config;
    with_base.url = url;
    CloudApiBackend backend = CloudApiBackend::with_persist_path(with_base, backend_toml);
    EXPECT_EQ(backend.cloud_base_url(), base) << url;
    EXPECT_EQ(backend.team_id(), "team-1");
    EXPECT_EQ(backend.actor_id(), "actor-1");
  }
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(CloudIdentity, AuthTokenIsTheCachedTokenUntilInvalidated) {
  CloudApiBackend backend = make_backend();
  // Building a backend fetches no token, so there is no expiry to report until the first
  // auth_token().
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), std::nullopt);

  auto first = run_awaitable(backend.auth_token());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "AT-SECRET-1");
  // The clock is manual, so the expiry can be compared to the exact second.
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), ManualClock::kStartEpoch + 3600);
  EXPECT_EQ(run_awaitable(backend.auth_token()).value_or(""), "AT-SECRET-1");
  EXPECT_EQ(refreshes().size(), 1u);

  // This clears the token and its expiry at once; the next auth_token() then has to refresh and
  // gets the second token.
  backend.invalidate_cached_credential();
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), std::nullopt);
  EXPECT_EQ(run_awaitable(backend.auth_token()).value_or(""), "AT-SECRET-2");
  EXPECT_EQ(refreshes().size(), 2u);
}

TEST_F(CloudIdentity, ExpiryIsReturnedAsStoredEvenWhenPast) {
  CloudApiBackend backend = make_backend();
  ASSERT_TRUE(run_awaitable(backend.auth_token()));
  // Two hours is one hour past the expiry. The getter neither clears the value nor refreshes, so a
  // caller has to compare it with the current time itself.
  clock->advance(std::chrono::hours(2));
  EXPECT_EQ(backend.cached_credential_expiry_epoch(), ManualClock::kStartEpoch + 3600);
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(CloudIdentity, AuthHealthFollowsTheRefreshEndpoint) {
  CloudApiBackend backend = make_backend();
  // True means that refreshing has failed, not that the credentials are good. It is false before
  // the first attempt, true after the 401 and false again after a successful refresh.
  EXPECT_EQ(backend.cloud_auth_health(), false);

  script.enqueue_refresh(json(401, R"({"error":{"message":"refresh token revoked"}})"));
  auto refused = run_awaitable(backend.auth_token());
  ASSERT_FALSE(refused);
  // Error messages can end up in logs or on a screen, so the refresh token must not be quoted in
  // them.
  EXPECT_EQ(refused.error().message().find("RT-SECRET"), std::string::npos);
  EXPECT_EQ(backend.cloud_auth_health(), true);

  // Invalidating also forgets the failure, so the next call refreshes at once.
  backend.invalidate_cached_credential();
  ASSERT_TRUE(run_awaitable(backend.auth_token()));
  EXPECT_EQ(backend.cloud_auth_health(), false);
}

TEST_F(CloudIdentity, CloudRequestSendsTheMethodPathAndBodyAsGiven) {
  CloudApiBackend backend = make_backend();
  struct Case {
    HttpMethod method;
    std::string path;
    std::optional<JsonValue> body;
    std::string sent_method, target;
    std::vector<std::string> headers;
    std::string sent_body;
  };
  // The lists are compared whole, in order and by letter case, so an added default header such as
  // User-Agent would fail the test. Requests without a body carry neither content-type nor
  // Content-Length.
  const std::vector<std::string> bare = {"authorization", "x-request-id", "Host"};
  const std::vector<std::string> with_body = {"authorization", "x-request-id", "content-type", "Host",
                                              "Content-Length"};
  // Existing escapes stay as given, so t%2F1 is not encoded again to t%252F1, and a path without a
  // leading slash gains one. JsonValue() is a JSON null and sends the four characters null as a
  // body, while nullopt sends no body at all. Object keys keep their order, b before a.
  const std::vector<Case> cases = {
      {HttpMethod::Get, "/v1/teams/t%2F1/members?limit=5", std::nullopt, "GET",
       "/v1/teams/t%2F1/members?limit=5", bare, ""},
      {HttpMethod::Post, "/v1/sessions", JsonValue::parse(R"({"b":1,"a":[true,null],"c":"é"})"), "POST",
       "/v1/sessions", with_body, R"({"b":1,"a":[true,null],"c":"é"})"},
      {HttpMethod::Patch, "v1/sessions/s-1", JsonValue("title"), "PATCH", "/v1/sessions/s-1", with_body,
       R"("title")"},
      {HttpMethod::Put, "/v1/x", JsonValue(), "PUT", "/v1/x", with_body, "null"},
      {HttpMethod::Delete, "/v1/sessions/s-1/participants/a-1", std::nullopt, "DELETE",
       "/v1/sessions/s-1/participants/a-1", bare, ""},
      {HttpMethod::Options, "/v1/x", std::nullopt, "OPTIONS", "/v1/x", bare, ""},
  };
  for (const Case& c : cases) {
    const std::size_t before = cloud.requests().size();
    auto reply = run_awaitable(backend.cloud_request(c.method, c.path, c.body));
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    // No answer was queued, so this is the body the fixture's server gives by default.
    EXPECT_EQ(reply->body, JsonValue::parse(R"({"ok":true})"));

    const auto all = cloud.requests();
    // The first row adds two requests, a token refresh and then the call; later rows reuse the
    // token and add one. The count therefore only has to grow, and back() is the API call because
    // the refresh goes first.
    ASSERT_GT(all.size(), before) << c.path;
    const RecordedRequest& sent = all.back();
    EXPECT_EQ(sent.method, c.sent_method) << c.path;
    EXPECT_EQ(sent.target, c.target) << c.path;
    EXPECT_EQ(header_names(sent), c.headers) << c.path;
    EXPECT_EQ(sent.header("authorization"), "Bearer AT-SECRET-1") << c.path;
    EXPECT_EQ(sent.header("x-request-id")->size(), 32u) << c.path;
    EXPECT_EQ(sent.body, c.sent_body) << c.path;
    if (c.body) {
      EXPECT_EQ(sent.header("content-type"), "application/json") << c.path;
    }
  }
}

TEST_F(CloudIdentity, CloudRequestHandsBackEveryStatusAndBody) {
  CloudApiBackend backend = make_backend();
  struct Case {
    std::string name;
    CannedResponse answer;
    std::uint16_t status;
    JsonValue body;
  };
  // An empty body becomes JSON null, a body that parses becomes its value, and anything else
  // becomes a string. White space alone does not parse and so stays a string, not null. The
  // invalid byte FF is replaced by U+FFFD, which is EF BF BD in UTF-8. The literals are split
  // before b because the compiler would otherwise read b as a further digit of the hex escape. The
  // 302 is returned as it came, without following its Location.
  const std::vector<Case> cases = {
      {"no content", {.status = 204, .headers = {}, .body = ""}, 204, JsonValue()},
      {"white space only", json(200, " \n"), 200, JsonValue(" \n")},
      {"not found envelope", json(404, R"({"error":{"code":"not_found","message":"gone"}})"), 404,
       JsonValue::parse(R"({"error":{"code":"not_found","message":"gone"}})")},
      {"server error text", {.status = 500, .headers = {}, .body = "oops"}, 500, JsonValue("oops")},
      {"invalid UTF-8",
       {.status = 200,
        .headers = {},
        .body = "a\xff"
                "b"},
       200,
       JsonValue("a\xEF\xBF\xBD"
                 "b")},
      {"JSON with white space", json(201, "  [1, 2]\n"), 201, JsonValue::parse("[1,2]")},
      {"redirect",
       {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}, .body = ""},
       302,
       JsonValue()},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/x", std::nullopt));
    // An HTTP error status still counts as a reply, so callers have to look at status themselves.
    ASSERT_TRUE(reply) << c.name << ": " << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
  }
  // One request per row shows that neither the 404 nor the 500 was retried.
  EXPECT_EQ(requests_to("/v1/x").size(), cases.size());
}

TEST_F(CloudIdentity, CloudRequestRetriesOnceAfter401WithAFreshToken) {
  // Set up before the backend so that it also catches lines logged during construction. The test
  // expects none, since a 401 cured by the retry is routine.
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  // Only one 401 is queued, so the second attempt meets the default 200 answer.
  script.enqueue_api(json(401, R"({"error":{"message":"expired"}})"));
  auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);

  const auto sent = requests_to("/v1/me");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer AT-SECRET-2");
  // The retry is a new request with an id of its own, not a copy of the first with another token.
  EXPECT_NE(sent[0].header("x-request-id"), sent[1].header("x-request-id"));
  EXPECT_EQ(sent[0].header("idempotency-key"), std::nullopt);
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(CloudIdentity, CloudRequestReturnsASecond401AsAReply) {
  CloudApiBackend backend = make_backend();
  script.enqueue_api(json(401, R"({"error":{"message":"first"}})"));
  // The second 401 uses up the single retry and comes back with its own body. Had the client tried
  // a third time, it would have met the default 200 answer.
  script.enqueue_api(json(401, R"({"error":{"message":"second"}})"));
  auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, JsonValue::parse(R"({"error":{"message":"second"}})"));
  EXPECT_EQ(requests_to("/v1/me").size(), 2u);
}

TEST_F(CloudIdentity, CloudRequestFailsWhenNoTokenOrNoAnswer) {
  CloudApiBackend backend = make_backend();
  script.enqueue_refresh(json(401, ""));
  auto no_token = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_FALSE(no_token);
  // Without a token the call ends at the refused refresh, and nothing is sent to the API path.
  EXPECT_TRUE(requests_to("/v1/me").empty());

  backend.invalidate_cached_credential();
  // A good token must be cached before the server stops; otherwise the next failure would come
  // from the refresh and not from the API request under test.
  ASSERT_TRUE(run_awaitable(backend.auth_token()));
  cloud.stop();
  auto no_answer = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_FALSE(no_answer);
  EXPECT_TRUE(std::holds_alternative<error::backend_error::Provider>(no_answer.error().value()))
      << no_answer.error().message();
}

// The token must never go anywhere but the cloud API of the configured host.
TEST_F(CloudIdentity, CloudRequestRefusesPathsThatLeaveTheApi) {
  CloudApiBackend backend = make_backend();
  // A path must begin with v1/, with or without a leading slash, and must not name a scheme or
  // host or climb out through a parent segment. Escaped dots count in either case: /v1/%2E%2e/x
  // decodes to /v1/../x, which a URL parser may fold to /x. Backslashes are refused because some
  // parsers treat them as slashes.
  const std::vector<std::string> refused = {
      "",
      "/",
      "/v2/x",
      "/v1",
      "/auth/refresh",
      "//evil.test/v1/x",
      "http://evil.test/v1/x",
      "HTTPS:/v1/x",
      "v1:x",
      "/v1/x@evil.test",
      "/v1/..",
      "/v1/../auth/refresh",
      "v1/a/../../auth",
      "/v1/%2e%2e/auth/refresh",
      "/v1/%2E%2e/x",
      "/v1/.%2E/x",
      "/v1\\..\\x",
      "/v1/x\\y",
  };
  for (const std::string& path : refused) {
    auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, path, JsonValue(1)));
    ASSERT_FALSE(reply) << path;
    EXPECT_TRUE(std::holds_alternative<error::backend_error::Validation>(reply.error().value()))
        << path << ": " << reply.error().message();
  }
  // The whole log is empty, refreshes included, so a path is refused before a token is even
  // fetched.
  EXPECT_TRUE(cloud.requests().empty());

  // Dots that are no parent segment, and escapes elsewhere, are fine.
  for (const std::string path : {"/v1/a..b/c", "/v1/x?q=..", "/v1/%2e/x", "v1/x"}) {
    auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, path, std::nullopt));
    ASSERT_TRUE(reply) << path << ": " << reply.error().message();
  }
  // Only the last path, v1/x, arrives under this target. The one with a query is recorded with it,
  // and /v1/%2e/x must not be folded to /v1/x, or the count would be two.
  EXPECT_EQ(requests_to("/v1/x").size(), 1u);
}

// Local DNS sends the cloud's name to an impostor; a resolver knows the real
// address. The pass-through resends there, the single-attempt operations do
// not.
TEST(CloudIdentityDoh, OnlyThePassThroughResendsAfterACertificateFailure) {
  constexpr const char* kHost = "cloud.quorval.test";
  quorval::testing::TempHome home;
  // Both authorities are made for the same host name, so the impostor is rejected for its issuer
  // and not for a name mismatch.
  TestCa cloud_ca = make_ca({kHost});
  TestCa impostor_ca = make_ca({kHost});
  FakeHttpServer cloud = start_server(&cloud_ca);
  FakeHttpServer impostor = start_server(&impostor_ca);
  FakeHttpServer resolver = start_server(&cloud_ca);
  // The refresh needs a proper token answer, since cloud_request cannot send its call without one.
  cloud.set_handler([](const RecordedRequest& request) {
    if (request.target == kRefreshPath)
      return json(200, R"({"accessToken":"AT-SECRET-1","expiresAt":)" +
                           std::to_string(ManualClock::kStartEpoch + 3600) + "}");
    return json(200, R"({"ok":true})");
  });
  // In DNS JSON, Status 0 means success and type 1 is an IPv4 address record.
  resolver.set_fallback(
      {.status = 200,
       .headers = {{"Content-Type", "application/dns-json"}},
       .body = R"({"Status":0,"Answer":[{"name":"cloud.quorval.test.","type":1,"data":"127.0.0.1"}]})"});
  // The URL carries the real cloud's port, because a DNS answer supplies an address but no port.
  // The pinned entry below replaces both address and port, so a first connection reaches the
  // impostor.
  const ProviderConfig config{.url = "https://" + std::string(kHost) + ":" + std::to_string(cloud.port()),
                              .refresh_token = kRefreshToken,
                              .team_id = "team-1",
                              .actor_id = "actor-1"};
  CloudApiBackend backend = CloudApiBackend::with_persist_path(
      config, home.keshd_home() / "backend.toml",
      {.tls = trusting(cloud_ca),
       .pinned = {{kHost, {.address = "127.0.0.1", .port = impostor.port()}}},
       .doh = {.resolver = resolver.url(), .tls = trusting(cloud_ca)},
       .clock = std::make_shared<ManualClock>()});

  auto reply = run_awaitable(backend.cloud_request(HttpMethod::Get, "/v1/me", std::nullopt));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200);

  const std::vector<std::string> types = {"pi"};
  // The pass-through has already obtained a token by now, so these two do not fail for want of
  // one; they stop at the rejected certificate.
  EXPECT_FALSE(run_awaitable(backend.heartbeat()));
  EXPECT_FALSE(run_awaitable(backend.ensure_agent_types(types, std::nullopt)));

  std::vector<std::string> reached;
  for (const RecordedRequest& request : cloud.requests())
    reached.push_back(request.target);
  // The refresh was resent to the real address as well. A resend by either of the two operations
  // above would add another target here.
  EXPECT_EQ(reached, (std::vector<std::string>{kRefreshPath, "/v1/me"}));
  // The TLS handshake fails before any HTTP is sent, so the impostor gets to see neither the
  // refresh token nor the bearer token.
  EXPECT_TRUE(impostor.requests().empty());
}

}  // namespace
}  // namespace keshd::backend::cloud_api
