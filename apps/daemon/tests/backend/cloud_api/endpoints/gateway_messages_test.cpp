// Chat gateway messages and attachment uploads against a loopback cloud:
// the insert bodies with their stable ids, the answers, and the single
// form-encoded attachment request.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json_value.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;
using quorval::records::JsonValue;

// Checks how the client stores chat messages and uploads attachments. The four insert methods are
// wrapped in one function type, so a single table covers messages and replies, with and without
// attachments. An insert picks an id, derived when an external id is given and random otherwise,
// and sends it both in the body and as the idempotency key; the tests take the key from the
// recorded header and rebuild the expected body around it. Uploads are a single POST of raw bytes
// with the path in the query. Most tests share the fixture's backend, and an answer must be queued
// before the call that uses it.
constexpr const char* kStored =
    R"({"id":"m-cloud","sessionId":"s","kind":"text","content":"hi","createdAt":"2024-01-01T00:00:00Z"})";

// Success becomes a word too, so a comparison with an expected error text fails readably when the
// call unexpectedly succeeds.
template <class T>
std::string failure(const std::expected<T, BackendError>& result) {
  return result ? "success" : result.error().message();
}

bool is_v4(const std::string& id) {
  // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
  // Upper-case digits do not match. Being static, the pattern is compiled once.
  static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(id, v4);
}

// The content here must stay the same as the text the four wrappers below send. The metadata is
// pasted in as raw JSON, so "null" becomes a JSON null and not a string. Key order matters, since
// bodies are compared as text.
std::string insert_body(std::string_view id, std::string_view kind, std::string_view metadata) {
  return R"({"id":")" + std::string(id) +
         R"(","teamId":"team-1","senderActorId":"a-1","content":"hi \"x\"",)" + R"("kind":")" +
         std::string(kind) + R"(","metadata":)" + std::string(metadata) +
         R"(,"turnId":null,"replyToMessageId":null,"model":null,"createdAt":null})";
}

using Insert = std::function<Pending<std::string>(CloudApiBackend&, std::string_view session,
                                                  std::optional<std::string_view> external)>;

Insert plain_message() {
  return [](CloudApiBackend& b, std::string_view s, std::optional<std::string_view> e) {
    return b.insert_gateway_message(s, "a-1", "hi \"x\"", e);
  };
}
Insert plain_reply() {
  return [](CloudApiBackend& b, std::string_view s, std::optional<std::string_view> e) {
    return b.insert_gateway_agent_reply(s, "a-1", "hi \"x\"", e);
  };
}
Insert message_with(JsonValue attachments) {
  // The attachments are captured by value, because the factory's parameter is gone by the time the
  // call runs.
  return [attachments](CloudApiBackend& b, std::string_view s, std::optional<std::string_view> e) {
    return b.insert_gateway_message_with_attachments(s, "a-1", "hi \"x\"", e, attachments);
  };
}
Insert reply_with(JsonValue attachments) {
  return [attachments](CloudApiBackend& b, std::string_view s, std::optional<std::string_view> e) {
    return b.insert_gateway_agent_reply_with_attachments(s, "a-1", "hi \"x\"", e, attachments);
  };
}

class GatewayMessages : public CloudTest {
 protected:
  // Built with the fixture, before a test body runs, so changing config in a test comes too late
  // for it; a test that needs another config builds its own backend.
  CloudApiBackend backend = make_backend();

  // Returns the newest request to the target, so cases that share a target each see their own
  // insert. ASSERT_ macros need a void function, hence the empty request after a failed check.
  RecordedRequest last_insert(std::string_view target) const {
    const auto sent = requests_to(target);
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? RecordedRequest{} : sent.back();
  }
};

TEST_F(GatewayMessages, InsertBodiesIdsAndIdempotencyKeys) {
  // A blank external id counts as none, and others are trimmed, so " 9876 " is recorded as "9876".
  // The session is part of the derived id: "9876" gives different ids in "s 1" and "s-2". An
  // external id that is itself a UUID is used directly, in lower case with dashes, while the
  // metadata keeps its original spelling. Attachments are stored even when they are empty or null.
  struct Case {
    const char* name;
    Insert insert;
    std::string session_id;
    std::optional<std::string> external_id;
    std::string target;
    std::string message_id;  // empty: a fresh version-4 id
    std::string kind;
    std::string metadata;
  };
  // Version-5 ids of "gateway:{session}:9876", computed independently.
  const std::vector<Case> cases = {
      {"message without external id", plain_message(), "s 1", std::nullopt, "/v1/sessions/s%201/messages", "",
       "text", "null"},
      {"message with a blank external id", plain_message(), "s 1", " \t ", "/v1/sessions/s%201/messages", "",
       "text", "null"},
      {"message with a trimmed external id", plain_message(), "s 1", " 9876 ", "/v1/sessions/s%201/messages",
       "e84c6f29-255a-5d43-a08e-fb71f58a8c7a", "text", R"({"external_message_id":"9876"})"},
      {"reply in another session", plain_reply(), "s-2", "9876", "/v1/sessions/s-2/messages",
       "00000626-67fb-54dd-9da1-048b177aa4bc", "agent_reply", R"({"external_message_id":"9876"})"},
      {"message with attachments and a UUID external id",
       message_with(JsonValue::parse(R"([{"name":"a.png"}])")), "s-2", "A1B2C3D4E5F647898ABCDEF012345678",
       "/v1/sessions/s-2/messages", "a1b2c3d4-e5f6-4789-8abc-def012345678", "text",
       R"({"attachments":[{"name":"a.png"}],"external_message_id":"A1B2C3D4E5F647898ABCDEF012345678"})"},
      {"reply with no attachments", reply_with(JsonValue::array()), "s-2", std::nullopt,
       "/v1/sessions/s-2/messages", "", "agent_reply", R"({"attachments":[]})"},
      {"reply with attachments not an array", reply_with(JsonValue(nullptr)), "s-2", "9876",
       "/v1/sessions/s-2/messages", "00000626-67fb-54dd-9da1-048b177aa4bc", "agent_reply",
       R"({"attachments":null,"external_message_id":"9876"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(json(201, kStored));
    // The view points into the case's own string, which outlives the call.
    const std::optional<std::string_view> external =
        c.external_id ? std::optional<std::string_view>(*c.external_id) : std::nullopt;
    auto id = run_awaitable(c.insert(backend, c.session_id, external));
    ASSERT_TRUE(id) << id.error().message();
    // The id in the cloud's answer is returned, not the one the client sent.
    EXPECT_EQ(*id, "m-cloud");

    const RecordedRequest sent = last_insert(c.target);
    const std::string key = sent.header("idempotency-key").value_or("");
    // A random id cannot be predicted, so its shape is checked here, and the body comparison below
    // shows that the same id was used there.
    if (c.message_id.empty()) {
      EXPECT_TRUE(is_v4(key)) << key;
    } else {
      EXPECT_EQ(key, c.message_id);
    }
    EXPECT_EQ(sent.method, "POST");
    // Building the body from the header's key proves that the message id and the idempotency key
    // are equal.
    EXPECT_EQ(sent.body, insert_body(key, c.kind, c.metadata));
    EXPECT_EQ(sent.header("content-type"), "application/json");
  }
}

TEST_F(GatewayMessages, RepeatsShareTheIdOnlyWithAnExternalId) {
  // Each run queues its own answer and reads back the newest request, so the order in which the
  // two arguments of a comparison are evaluated does not matter.
  auto key_of_insert = [&](std::optional<std::string_view> external) {
    script.enqueue_api(json(200, kStored));
    EXPECT_TRUE(run_awaitable(backend.insert_gateway_message("s-1", "a-1", "hi", external)));
    return last_insert("/v1/sessions/s-1/messages").header("idempotency-key").value_or("");
  };
  // The leading space is trimmed before the id is derived, so both inserts name the same message.
  EXPECT_EQ(key_of_insert("m-7"), key_of_insert(" m-7"));
  EXPECT_NE(key_of_insert(std::nullopt), key_of_insert(std::nullopt));
}

TEST_F(GatewayMessages, InsertAnswers) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::string outcome;  // the id, or how the error begins
  };
  // An empty success body falls back to the id the client sent, which is predictable because the
  // external id is fixed. A body that is present must decode: {"ok":true} is an error in spite of
  // its status 200.
  const std::vector<Case> cases = {
      {"stored message", json(200, kStored), "m-cloud"},
      // Stored under the id the daemon chose, even when the answer says nothing.
      {"200 without body", json(200, ""), "c7292703-97bc-5155-b952-43395cb4c282"},
      {"204", {.status = 204}, "c7292703-97bc-5155-b952-43395cb4c282"},
      {"not a message", json(200, R"({"ok":true})"), "json error: missing field `id`"},
      {"not JSON", json(200, "<html>"), "json error: "},
      {"missing session", json(404, ""), "not found: not found"},
      {"conflict", json(409, R"({"error":{"code":"conflict","message":"dup"}})"),
       R"(cloud_api provider error: Some("conflict"): dup)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(c.answer);
    auto id = run_awaitable(backend.insert_gateway_message("s-1", "a-1", "hi", "m-42"));
    const std::string outcome = id ? *id : id.error().message();
    // Compares the beginning only, so parser details after "json error: " may vary.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
}

TEST_F(GatewayMessages, UploadSendsOneFormEncodedRequest) {
  ProviderConfig slashes = config;
  // The two extra slashes must not show up in the target, which is matched below as starting with
  // a single one.
  slashes.url = cloud.url() + "//";
  CloudApiBackend upload_backend =
      CloudApiBackend::with_persist_path(slashes, backend_toml, {.clock = clock});
  script.enqueue_api(json(200, R"({"url":"https://files.test/u","size":3})"));
  // The length is given because the data holds a zero byte; without it the string would end after
  // 4 of the 7 bytes.
  const std::string bytes("\x89PNG\0\r\n", 7);
  auto url =
      run_awaitable(upload_backend.upload_attachment_bytes("chat files/a&b.png", bytes, "image/png; x=1"));
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://files.test/u");

  // Form encoding turns the space into "+". The ampersand becomes %26, as otherwise it would start
  // a second query parameter.
  const auto sent = requests_to("/v1/attachments?path=chat+files%2Fa%26b.png");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, bytes);
  std::vector<std::string> names;
  for (const auto& [name, value] : sent[0].headers)
    names.push_back(name);
  // Unlike in the JSON requests, content-type comes before x-request-id here.
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "content-type", "x-request-id", "Host",
                                             "Content-Length"}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(sent[0].header("content-type"), "image/png; x=1");
  EXPECT_TRUE(std::regex_match(sent[0].header("x-request-id").value_or(""), std::regex("[0-9a-f]{32}")));
}

TEST_F(GatewayMessages, UploadPathsAreFormEncoded) {
  // Letters, digits and "*-._" pass unchanged. A literal plus becomes %2B, so it cannot be read as
  // a space, and the tilde is escaped as well. Characters outside ASCII are escaped byte by byte.
  // An empty path is still sent, with an empty value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Az09*-._", "Az09*-._"},
      {"a b+c~d", "a+b%2Bc%7Ed"},
      {"dir/\xC3\xA9?#=%", "dir%2F%C3%A9%3F%23%3D%25"},
      {"", ""},
  };
  for (const auto& [path, encoded] : cases) {
    SCOPED_TRACE(path);
    script.enqueue_api(json(200, R"({"url":"u"})"));
    ASSERT_TRUE(run_awaitable(backend.upload_attachment_bytes(path, "x", "text/plain")));
    EXPECT_EQ(requests_to("/v1/attachments?path=" + encoded).size(), 1u);
  }
}

TEST_F(GatewayMessages, UploadAnswers) {
  struct Case {
    const char* name;
    CannedResponse answer;
    std::string outcome;  // the URL, or how the error begins
  };
  // Unlike an insert, an upload has no value of its own to fall back on, so an empty success body
  // is an error. Decoding failures appear here as provider errors, not as "json error".
  const std::vector<Case> cases = {
      {"url", json(200, R"({"url":"u"})"), "u"},
      {"no url", json(200, "{}"),
       "cloud_api provider error: None: error decoding response body: missing field `url`"},
      {"empty body", json(201, ""), "cloud_api provider error: None: error decoding response body: "},
      {"too large", json(413, R"({"error":{"code":"too_large","message":"limit 10 MB"}})"),
       R"(cloud_api provider error: Some("too_large"): limit 10 MB)"},
      {"not found", json(404, ""), "not found: not found"},
      {"unauthorized", json(401, R"({"error":{"message":"expired"}})"), "auth error: expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script.enqueue_api(c.answer);
    auto url = run_awaitable(backend.upload_attachment_bytes("p", "x", "text/plain"));
    const std::string outcome = url ? *url : url.error().message();
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
  }
  // One request per call, the 401 included, and the token was never refreshed again.
  EXPECT_EQ(requests_to("/v1/attachments?path=p").size(), cases.size());
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(GatewayMessages, UploadSendsNothingWithoutAnAccessToken) {
  // The refresh is what fails here. No API answer is queued, because the call must stop before it
  // sends the attachment.
  script.enqueue_refresh(json(500, "<html>"));
  const std::string error = failure(run_awaitable(backend.upload_attachment_bytes("p", "x", "text/plain")));
  EXPECT_EQ(error, "auth error: failed to refresh access token");
  EXPECT_TRUE(requests_to("/v1/attachments?path=p").empty());
}

}  // namespace
}  // namespace keshd::backend::cloud_api
