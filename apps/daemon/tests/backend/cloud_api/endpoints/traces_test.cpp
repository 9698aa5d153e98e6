// Turn-trace uploads against a loopback cloud and a separate loopback
// storage server: the two cloud requests, the bare PUT of the blob, and how
// each answer is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "fakes/run_awaitable.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// The ids of kUpload as they must appear on the wire: the space becomes %20, the slash %2F and the
// two UTF-8 bytes of the last letter %C3%A9. An unescaped slash would split the session id into
// two path segments.
constexpr const char* kPreparePath = "/v1/sessions/s%201%2Fx/turns/t-%C3%A9/trace/prepare";
constexpr const char* kCompletePath = "/v1/sessions/s%201%2Fx/turns/t-%C3%A9/trace/complete";

// Each value is picked so that a careless conversion shows. The ids need escaping in a path, the
// digest mixes upper and lower case, and the size is 2^64 - 1, which neither a signed 64-bit
// integer nor a double holds exactly.
const TurnTraceUpload kUpload{.session_id = "s 1/x",
                              .turn_id = "t-\xC3\xA9",
                              .message_id = "m-1",
                              .sha256 = "ABCdef01",
                              .size = 18446744073709551615ull};

// The members both request bodies begin with, without the braces, so that prepare can close the
// object at once and complete can append its status. The bodies are compared as text, so the key
// order counts too. The team is not part of kUpload; the backend adds it.
constexpr const char* kFourKeys =
    R"("teamId":"team-1","messageId":"m-1","size":18446744073709551615,"sha256":"ABCdef01")";

// Folds a result into one string, so that a table can hold successes and errors in the same
// column. The value itself is not looked at, which lets it serve results of every type.
template <class T>
std::string failure(const std::expected<T, BackendError>& result) {
  return result ? "success" : result.error().message();
}

class TurnTraces : public CloudTest {
 protected:
  CloudApiBackend backend = make_backend();
};

TEST_F(TurnTraces, PrepareSendsTheRecordWithTheClientsTeamAndReadsThePresignedUrl) {
  // The answer is queued before the call, since run_awaitable hands back the finished result. The
  // second key shows that members other than the URL are tolerated.
  script.enqueue_api(json(200, R"({"presignedPut":"https://bucket.test/t?sig=1","expiresIn":60})"));
  auto url = run_awaitable(backend.prepare_turn_trace_upload(kUpload));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://bucket.test/t?sig=1");

  // Selected by path, so a request to another path, such as one for a token, does not disturb the
  // count.
  const auto sent = requests_to(kPreparePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, std::string("{") + kFourKeys + "}");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_FALSE(sent[0].header("idempotency-key"));
}

TEST_F(TurnTraces, PrepareAnswersThatFail) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::string error_start;
  };
  // The parser's wording may go on after these beginnings, hence a prefix test below. A 409 with
  // an error object surfaces its code and message, while a 404 with an empty body turns into the
  // not-found kind.
  const std::vector<Case> cases = {
      {"no url", json(200, R"({"other":"x"})"), "json error: missing field `presignedPut`"},
      {"url not a string", json(200, R"({"presignedPut":5})"), "json error: invalid type: integer"},
      {"empty body", json(200, ""), "json error: "},
      {"already recorded", json(409, R"({"error":{"code":"conflict","message":"trace exists"}})"),
       R"(cloud_api provider error: Some("conflict"): trace exists)"},
      {"missing", json(404, ""), "not found: not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(c.answer);
    const std::string error = failure(run_awaitable(backend.prepare_turn_trace_upload(kUpload)));
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
}

TEST_F(TurnTraces, CompleteSendsTheFourKeysThenTheStatus) {
  const std::vector<std::pair<TurnTraceStatus, std::string>> cases = {
      {TurnTraceStatus::Uploaded, "uploaded"},
      {TurnTraceStatus::Failed, "failed"},
  };
  for (const auto& [status, text] : cases) {
    script.enqueue_api(json(200, "{}"));
    auto done = run_awaitable(backend.complete_turn_trace_upload(kUpload, status));
    ASSERT_TRUE(done) << done.error().message();
    // The newest request is the one of this pass, so the checks hold even if the list still has
    // the request of the pass before.
    const auto sent = requests_to(kCompletePath);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().method, "POST");
    // For the first case the body ends in "sha256":"ABCdef01","status":"uploaded"}.
    EXPECT_EQ(sent.back().body, std::string("{") + kFourKeys + R"(,"status":")" + text + R"("})");
    EXPECT_FALSE(sent.back().header("idempotency-key"));
  }
}

TEST_F(TurnTraces, CompleteReadsItsAnswer) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::string outcome;  // "success", or how the error begins
  };
  // A 2xx answer passes with an empty body or with exactly one JSON value of whatever shape. Text
  // that is not JSON, or a second value after the first, still fails. For the 500 the HTML body is
  // not quoted: the error has no code and a text made from the status.
  const std::vector<Case> cases = {
      {"empty object", json(200, "{}"), "success"},
      {"any JSON value", json(201, R"([1,"two",null])"), "success"},
      // The cloud has recorded the outcome: no body is no reason to fail.
      {"204 without body", {.status = 204}, "success"},
      {"200 without body", json(200, ""), "success"},
      {"not JSON", json(200, "<html>"), "json error: "},
      {"two values", json(200, "{} {}"), "json error: "},
      {"server error", json(500, "<html>"),
       "cloud_api provider error: None: Cloud API request failed with status 500 Internal Server Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(c.answer);
    const std::string outcome =
        failure(run_awaitable(backend.complete_turn_trace_upload(kUpload, TurnTraceStatus::Uploaded)));
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

// Adds a second server in the role of the storage, so that a test can tell which of the two hosts
// a request reached. The query of the presigned URL stands for a secret that must reach the
// storage but no error text.
class TurnTraceBlob : public TurnTraces {
 protected:
  FakeHttpServer storage = start_server();

  std::string presigned() const { return storage.url() + "/bucket/trace.gz?X-Sig=SIGNATURE-SECRET"; }
};

TEST_F(TurnTraceBlob, PutsTheBytesWithoutAnyCredentialOfTheClient) {
  ASSERT_NE(storage.port(), cloud.port());
  storage.enqueue({.status = 200});
  // The length is given because the third byte is NUL: without it the string would end after two
  // bytes. Four bytes, a space and "trace" make the 10 expected as content-length.
  const std::string blob("\x1f\x8b\0\x01 trace", 10);
  auto put = run_awaitable(backend.put_turn_trace_blob(presigned(), blob));
  ASSERT_TRUE(put) << put.error().message();

  const auto sent = storage.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].target, "/bucket/trace.gz?X-Sig=SIGNATURE-SECRET");
  EXPECT_EQ(sent[0].body, blob);
  std::vector<std::string> names;
  // Header names are case-insensitive, so they are lowered and sorted before the comparison. The
  // cast keeps std::tolower defined for bytes above 127.
  for (const auto& [name, value] : sent[0].headers) {
    std::string lower = name;
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.push_back(lower);
  }
  std::ranges::sort(names);
  // The whole list is compared, not just the absence of authorization, so every additional header
  // fails the test.
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "host"}));
  EXPECT_EQ(sent[0].header("content-length"), "10");
  EXPECT_FALSE(sent[0].header("authorization"));
  // Nothing went to the cloud: no token was fetched for the storage.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(TurnTraceBlob, StatusesOutsideTwoHundredsFailNamingTheStorageHost) {
  struct Case {
    int status;
    std::string outcome;
  };
  // Redirects count as failures here, even though each answer carries a Location. The error names
  // the host without its port.
  const std::vector<Case> cases = {
      {200, "success"},
      {201, "success"},
      {204, "success"},
      {300,
       "cloud_api provider error: None: turn trace PUT blob failed (127.0.0.1): HTTP 300 Multiple Choices"},
      {302, "cloud_api provider error: None: turn trace PUT blob failed (127.0.0.1): HTTP 302 Found"},
      {403, "cloud_api provider error: None: turn trace PUT blob failed (127.0.0.1): HTTP 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    storage.enqueue(
        {.status = c.status, .headers = {{"Location", "http://elsewhere.test/"}}, .body = "<x/>"});
    EXPECT_EQ(failure(run_awaitable(backend.put_turn_trace_blob(presigned(), "blob"))), c.outcome);
  }
  // One request per case: a failed PUT is not repeated against the storage.
  EXPECT_EQ(storage.requests().size(), cases.size());
}

TEST_F(TurnTraceBlob, TransportFailuresKeepTheSignatureOutOfTheText) {
  const std::string url = presigned();
  // With the server gone the PUT gets no HTTP answer, which leads to the transport error instead
  // of the status error.
  storage.stop();
  const std::string error = failure(run_awaitable(backend.put_turn_trace_blob(url, "blob")));
  // The address is quoted up to the path and cut before the query, where the signature is.
  EXPECT_TRUE(error.starts_with("cloud_api provider error: None: turn trace connection failed (" +
                                storage.url() + "/bucket/trace.gz): "))
      << error;
  EXPECT_EQ(error.find("SIGNATURE-SECRET"), std::string::npos) << error;

  // Text that does not parse as a URL gets a wording of its own, distinct from a failed
  // connection.
  const std::string unparsable = failure(run_awaitable(backend.put_turn_trace_blob("not a url", "blob")));
  EXPECT_TRUE(unparsable.starts_with("cloud_api provider error: None: turn trace invalid url (not a url)"))
      << unparsable;
}

}  // namespace
}  // namespace keshd::backend::cloud_api
