// The request pipeline against a loopback cloud: URLs, headers, the retry
// after 401, error answers and keep-alive.

#include <gtest/gtest.h>

#include "cloud_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Keeps the recorded order and spelling of the names and drops nothing, so comparing the result
// with a literal list checks three things at once: which headers went out, in which order, and
// that no further one was added.
std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(name);
  return names;
}

// Null means either that the call succeeded or that its error is of another kind, so one
// comparison with nullptr covers both. The pointer leads into the result passed in: a caller that
// keeps it must keep the result too, and a temporary result may be looked at only within the same
// expression.
template <class V, class R>
const V* as(const std::expected<R, BackendError>& result) {
  return result ? nullptr : std::get_if<V>(&result.error().value());
}

using error::backend_error::Auth;
using error::backend_error::Json;
using error::backend_error::NotFound;
using error::backend_error::Provider;

class CloudPipeline : public CloudTest {};

TEST_F(CloudPipeline, JoinsTheBaseUrlAndThePathWithOneSlash) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://cloud.quorval.test", "/v1/x", "https://cloud.quorval.test/v1/x"},
      {"https://cloud.quorval.test/", "/v1/x", "https://cloud.quorval.test/v1/x"},
      {"https://cloud.quorval.test///", "v1/x", "https://cloud.quorval.test/v1/x"},
      {"https://cloud.quorval.test/api/", "v1//x?a=%2F", "https://cloud.quorval.test/api/v1//x?a=%2F"},
      {"https://cloud.quorval.test//", "", "https://cloud.quorval.test/"},
  };
  for (const auto& [base, path, url] : cases) {
    // A copy for each case, so that the fixture's own config stays as the other helpers expect it.
    ProviderConfig with_base = config;
    with_base.url = base;
    EXPECT_EQ(CloudApiBackend::with_persist_path(with_base, backend_toml).cloud_url(path), url)
        << base << path;
  }
}

TEST_F(CloudPipeline, SendsTheBearerTokenAndAFreshRequestIdAndNothingElse) {
  CloudApiBackend backend = make_backend();
  // The first pass has no token yet and must refresh; the second finds the token cached. That is
  // why two GETs go with a single refresh further down.
  for (int i = 0; i < 2; ++i) {
    auto answer = run_awaitable(backend.get<Echo>("/v1/me?x=1"));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_TRUE(answer->ok);
  }
  const auto gets = requests_to("/v1/me?x=1");
  // Stops the test here on a wrong count, since the code below indexes gets[0] and gets[1].
  ASSERT_EQ(gets.size(), 2u);
  for (const RecordedRequest& get : gets) {
    EXPECT_EQ(get.method, "GET");
    // The whole list is compared: a GET has neither content-type nor Content-Length, and a header
    // added to the pipeline later has to be added here as well.
    EXPECT_EQ(header_names(get), (std::vector<std::string>{"authorization", "x-request-id", "Host"}));
    EXPECT_EQ(get.header("authorization"), "Bearer AT-SECRET-1");
    EXPECT_EQ(get.body, "");
  }
  EXPECT_NE(gets[0].header("x-request-id"), gets[1].header("x-request-id"));

  // One refresh served both: its body is exactly the refresh token, and it
  // carries no credential header and no request id.
  const auto refreshes = this->refreshes();
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].method, "POST");
  EXPECT_EQ(refreshes[0].body, R"({"refreshToken":"RT-SECRET-0"})");
  EXPECT_EQ(header_names(refreshes[0]), (std::vector<std::string>{"content-type", "Host", "Content-Length"}));
  EXPECT_EQ(refreshes[0].header("content-type"), "application/json");
}

// Each call goes to a path of its own, so that requests_to finds exactly the one request that the
// call made. Expectations sit in a table below, keyed by that path.
TEST_F(CloudPipeline, EachVariantSendsItsMethodBodyAndHeaders) {
  CloudApiBackend backend = make_backend();
  // The quotes inside the text make the serializer escape them, and the bodies are compared as
  // exact text, so a body that was pasted together without escaping would show.
  const Note note{.text = "hi \"there\""};
  ASSERT_TRUE(run_awaitable(backend.post<Echo>("/v1/a", note, "msg-1")));
  // Without a key the idempotency-key header is left out altogether, not sent empty: /v1/b expects
  // the plain with_body list, /v1/a the same list with that header added.
  ASSERT_TRUE(run_awaitable(backend.post<Echo>("/v1/b", note, std::nullopt)));
  ASSERT_TRUE(run_awaitable(backend.patch_json<Echo>("/v1/c", note)));
  ASSERT_TRUE(run_awaitable(backend.patch_no_content("/v1/d", note)));
  ASSERT_TRUE(run_awaitable(backend.put_no_content("/v1/e", note)));
  ASSERT_TRUE(run_awaitable(backend.delete_no_content("/v1/f")));

  struct Expected {
    std::string target, method;
    std::vector<std::string> headers;
    std::string body;
  };
  const std::vector<std::string> with_body = {"authorization", "x-request-id", "content-type", "Host",
                                              "Content-Length"};
  const std::vector<Expected> expected = {
      {"/v1/a",
       "POST",
       {"authorization", "x-request-id", "content-type", "idempotency-key", "Host", "Content-Length"},
       R"({"text":"hi \"there\""})"},
      {"/v1/b", "POST", with_body, R"({"text":"hi \"there\""})"},
      {"/v1/c", "PATCH", with_body, R"({"text":"hi \"there\""})"},
      {"/v1/d", "PATCH", with_body, R"({"text":"hi \"there\""})"},
      {"/v1/e", "PUT", with_body, R"({"text":"hi \"there\""})"},
      {"/v1/f", "DELETE", {"authorization", "x-request-id", "Host"}, ""},
  };
  for (const Expected& e : expected) {
    const auto sent = requests_to(e.target);
    ASSERT_EQ(sent.size(), 1u) << e.target;
    EXPECT_EQ(sent[0].method, e.method) << e.target;
    EXPECT_EQ(header_names(sent[0]), e.headers) << e.target;
    EXPECT_EQ(sent[0].body, e.body) << e.target;
    // Only the DELETE row has an empty body, and its header list already states that no
    // content-type goes out.
    if (!e.body.empty()) {
      EXPECT_EQ(sent[0].header("content-type"), "application/json") << e.target;
    }
  }
  EXPECT_EQ(requests_to("/v1/a")[0].header("idempotency-key"), "msg-1");
}

// The first POST carries AT-SECRET-1 and is answered with 401; the cached token is dropped, a
// second refresh yields AT-SECRET-2, and the same POST goes out again with it. The caller sees
// only the final success.
TEST_F(CloudPipeline, A401RefreshesTheTokenAndSendsOnceMore) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  // One refusal is queued, so the second send gets the script's ordinary answer.
  script.enqueue_api(json(401, R"({"error":{"message":"token expired"}})"));
  auto answer = run_awaitable(backend.post<Echo>("/v1/messages", Note{.text = "x"}, "key-7"));
  ASSERT_TRUE(answer) << answer.error().message();

  const auto posts = requests_to("/v1/messages");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(posts[1].header("authorization"), "Bearer AT-SECRET-2");
  // The request id belongs to a single send and changes with the retry, whereas the idempotency
  // key belongs to the message and must stay the same, or the two sends would look like two
  // messages.
  EXPECT_NE(posts[0].header("x-request-id"), posts[1].header("x-request-id"));
  EXPECT_EQ(posts[0].header("idempotency-key"), "key-7");
  EXPECT_EQ(posts[1].header("idempotency-key"), "key-7");
  // One refresh for the first token and one after the 401.
  EXPECT_EQ(refreshes().size(), 2u);
  EXPECT_EQ(log.count("debug cloud_api: 401 unauthorized, invalidating cached access token and retrying once "
                      "path=/v1/messages"),
            1);
}

TEST_F(CloudPipeline, ASecond401IsReturned) {
  CloudApiBackend backend = make_backend();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":{"code":"x","message":"token revoked"}})", "auth error: token revoked"},
      {"", "auth error: Cloud API unauthorized"},
  };
  // Both sends of a case need their own queued 401: the first answers the original request, the
  // second its retry. With an empty body there is no message to show, so the error falls back to a
  // fixed text.
  for (const auto& [body, display] : cases) {
    script.enqueue_api(json(401, body));
    script.enqueue_api(json(401, body));
    auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
    ASSERT_NE(as<Auth>(answer), nullptr) << body;
    EXPECT_EQ(answer.error().message(), display);
  }
  // Two cases with two sends each: a second 401 ends the call and does not start a third attempt.
  EXPECT_EQ(requests_to("/v1/me").size(), 4u);
}

TEST_F(CloudPipeline, ErrorAnswersBecomeBackendErrors) {
  CloudApiBackend backend = make_backend();
  struct Case {
    CannedResponse answer;
    std::string display;
  };
  // A 404 becomes "not found" with the cloud's message, or with a fixed text if the body gives
  // none. Other statuses become a provider error. The code is shown only together with a message:
  // the 502 row has the code "upstream" but no message, and so reads None followed by the status
  // line.
  const std::vector<Case> cases = {
      {json(404, R"({"error":{"message":"no such session"}})"), "not found: no such session"},
      {json(404, ""), "not found: not found"},
      {{.status = 404, .headers = {}, .body = "no such session"}, "not found: not found"},
      {json(500, R"({"error":{"code":"internal","message":"db down"}})"),
       "cloud_api provider error: Some(\"internal\"): db down"},
      {{.status = 500, .headers = {{"Content-Type", "text/html"}}, .body = "<html><body>oops</body></html>"},
       "cloud_api provider error: None: Cloud API request failed with status 500 Internal Server Error"},
      {json(502, R"({"error":{"code":"upstream"}})"),
       "cloud_api provider error: None: Cloud API request failed with status 502 Bad Gateway"},
      {json(409, R"({"error":{"code":"conflict","message":"exists"}})"),
       "cloud_api provider error: Some(\"conflict\"): exists"},
      {json(503, ""),
       "cloud_api provider error: None: Cloud API request failed with status 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    // Queued once for the GET and once more for the DELETE, as each takes one answer. The DELETE
    // shows that a call which ignores success bodies still reads error bodies.
    script.enqueue_api(c.answer);
    auto answer = run_awaitable(backend.get<Echo>("/v1/x"));
    ASSERT_FALSE(answer) << c.display;
    EXPECT_EQ(answer.error().message(), c.display);
    script.enqueue_api(c.answer);
    auto deleted = run_awaitable(backend.delete_no_content("/v1/y"));
    ASSERT_FALSE(deleted) << c.display;
    EXPECT_EQ(deleted.error().message(), c.display);
  }
  // Nothing was tried twice.
  EXPECT_EQ(requests_to("/v1/x").size(), cases.size());
  // Only the first request needed a token; none of these statuses makes the backend drop it.
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(CloudPipeline, ARedirectIsAnErrorAndNothingGoesToItsTarget) {
  // A second server stands at the redirect's target. Its request log has to stay empty, because a
  // followed redirect could carry the bearer token to another host.
  FakeHttpServer elsewhere = start_server();
  CloudApiBackend backend = make_backend();
  for (int status : {301, 302, 307, 308}) {
    script.enqueue_api({.status = status, .headers = {{"Location", elsewhere.url() + "/steal"}}, .body = ""});
    auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
    ASSERT_NE(as<Provider>(answer), nullptr) << status;
    // Only the start is compared, as the reason phrase that follows the number differs from status
    // to status.
    EXPECT_TRUE(answer.error().message().starts_with(
        "cloud_api provider error: None: Cloud API request failed with status " + std::to_string(status)))
        << answer.error().message();
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(CloudPipeline, SuccessBodiesAreReadOnlyWhereAnAnswerIsExpected) {
  CloudApiBackend backend = make_backend();
  // The default answers each request until it is replaced, so nothing has to be queued for the
  // calls below. A 200 with an empty body is a Json error for the variants that return a value and
  // a success for those that do not.
  script.set_api_default(json(200, ""));
  EXPECT_NE(as<Json>(run_awaitable(backend.get<Echo>("/v1/a"))), nullptr);
  EXPECT_NE(as<Json>(run_awaitable(backend.post<Echo>("/v1/a", Note{}, std::nullopt))), nullptr);
  EXPECT_NE(as<Json>(run_awaitable(backend.patch_json<Echo>("/v1/a", Note{}))), nullptr);
  EXPECT_TRUE(run_awaitable(backend.patch_no_content("/v1/a", Note{})));
  EXPECT_TRUE(run_awaitable(backend.put_no_content("/v1/a", Note{})));
  script.set_api_default({.status = 204, .headers = {}, .body = ""});
  EXPECT_TRUE(run_awaitable(backend.delete_no_content("/v1/a")));
  // The same split with a body that is present but cannot be parsed: the PUT does not look at it,
  // the GET fails on it.
  script.set_api_default(json(200, "not json at all"));
  EXPECT_TRUE(run_awaitable(backend.put_no_content("/v1/a", Note{})));
  auto wrong = run_awaitable(backend.get<Echo>("/v1/a"));
  ASSERT_NE(as<Json>(wrong), nullptr);
}

TEST_F(CloudPipeline, NoTokenMeansNoRequest) {
  CloudApiBackend backend = make_backend();
  // The refresh itself is refused, so there is no token to send. Its error_description becomes the
  // message of the Auth error, and the request is given up before it reaches the cloud.
  script.enqueue_refresh(json(401, R"({"error_description":"refresh token revoked"})"));
  auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
  ASSERT_NE(as<Auth>(answer), nullptr);
  EXPECT_EQ(answer.error().message(), "auth error: refresh token revoked");
  EXPECT_TRUE(requests_to("/v1/me").empty());
}

TEST_F(CloudPipeline, AFailedSendIsAProviderErrorWithTheTransportText) {
  CloudApiBackend backend = make_backend();
  // Fetches and caches the token while the server still runs. Otherwise the refresh would be the
  // first thing to fail, and the test would see its error instead of that of the GET.
  ASSERT_TRUE(run_awaitable(backend.access_token()));
  cloud.stop();
  auto answer = run_awaitable(backend.get<Echo>("/v1/me"));
  const auto* provider = as<Provider>(answer);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(provider->provider, "cloud_api");
  // No answer arrived, so there is no code from the cloud to report.
  EXPECT_EQ(provider->code, std::nullopt);
  // The fixed part names the failed URL; the text after it comes from the transport and is left
  // open.
  EXPECT_TRUE(provider->message.starts_with("connection failed (" + cloud.url() + "/v1/me): "))
      << provider->message;
}

TEST_F(CloudPipeline, KeepsOneConnectionAliveAcrossRequests) {
  CloudApiBackend backend = make_backend();
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(run_awaitable(backend.get<Echo>("/v1/me")));
  // Each run_awaitable has an io_context of its own, and connections stay
  // with theirs; on one io_context the connection is reused.
  auto sent = run_awaitable([](CloudApiBackend backend) -> Pending<int> {
    // The backend comes in as a parameter, not a capture, because a coroutine's frame keeps its
    // parameters, while captures live in the lambda object, which may be gone when the coroutine
    // resumes.
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      std::string path = "/v1/again";
      auto answer = co_await backend.get<Echo>(std::move(path));
      ok += answer ? 1 : 0;
    }
    co_return ok;
  }(backend));
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 20);
  // Twenty separate runs open one connection each, and the twenty requests of the last run share
  // one more: 20 + 1. The token refresh in the first run adds none to the count.
  EXPECT_EQ(cloud.connections(), 21u);
}

}  // namespace
}  // namespace keshd::backend::cloud_api
