// The team configuration operations: MCP servers, environment secrets,
// managed model settings and app git credentials. Each is checked by the
// exact request it sends and by how it reads the answers, including the
// three reads that take a 404 as "nothing configured".

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/records/team.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/records/json_value.hpp"
#include "team_endpoints_fixture.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Plays scripted cloud answers to a real client object and looks at both ends of each call. A step
// queues its answer first, runs the awaitable to its end with run_awaitable, then inspects the
// result and, where the request matters, the recorded request. The fixture's only_request counts
// from where it last looked, so a test that checks several requests must collect each one before
// the next call. Failures are told apart by error variant: Json for a 200 answer that cannot be
// read, and NotFound, Provider or Auth for refused statuses. The last test instead gathers error
// texts and log output and searches them for a marker.
class TeamConfigEndpoints : public EndpointTest {};

TEST_F(TeamConfigEndpoints, McpConfigIsReturnedAsItCame) {
  // The answers differ in shape on purpose: an object with "b" before "a", a bare array, and an
  // object without mcpServers. All come back as the same compact text, so the client neither sorts
  // keys nor demands a schema.
  for (const char* answer :
       {R"({"mcpServers":{"b":{"url":"x"},"a":{}},"v":1})", R"([1,"two"])", R"({"servers":{}})"}) {
    script.enqueue_api(json(200, answer));
    auto config = run_awaitable(backend.team_mcp_config("t/1"));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->dump(), answer);
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "GET");
    // The slash inside the team id must arrive as %2F; left raw, it would split the id into two
    // path segments.
    EXPECT_EQ(request.target, "/v1/teams/t%2F1/mcp-servers/config");
    expect_no_body(request);
  }
}

TEST_F(TeamConfigEndpoints, McpConfigOf404IsAnEmptyServerMapAndOtherFailuresStay) {
  // The 404 carries a readable error body, yet the result is the fixed empty map and nothing from
  // that body.
  script.enqueue_api(json(404, R"({"error":{"message":"none"}})"));
  auto missing = run_awaitable(backend.team_mcp_config("t"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->dump(), R"({"mcpServers":{}})");

  script.enqueue_api(json(503, ""));
  auto down = run_awaitable(backend.team_mcp_config("t"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(is<kinds::Provider>(down.error())) << down.error().message();

  // The fallback belongs to the 404 status alone. A 200 whose body breaks off after the opening
  // brace is a Json error, not an empty map.
  script.enqueue_api(json(200, "{"));
  auto unreadable = run_awaitable(backend.team_mcp_config("t"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(is<kinds::Json>(unreadable.error()));
}

TEST_F(TeamConfigEndpoints, InstallAndUninstallOfAnMcpServer) {
  // The body is not JSON, so success here shows that the install looks at the status and never
  // parses the answer.
  script.enqueue_api({.status = 200, .body = "ignored"});
  auto installed = run_awaitable(backend.install_team_mcp("t/1", "my server"));
  ASSERT_TRUE(installed) << installed.error().message();
  const RecordedRequest put = only_request();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v1/teams/t%2F1/mcp-servers/my%20server/install");
  // The PUT still sends an empty JSON object with its content type, while the DELETE on the same
  // path below sends neither.
  expect_json_body(put, "{}");

  script.enqueue_api({.status = 204});
  auto removed = run_awaitable(backend.uninstall_team_mcp("t/1", "my server"));
  ASSERT_TRUE(removed) << removed.error().message();
  const RecordedRequest del = only_request();
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/v1/teams/t%2F1/mcp-servers/my%20server/install");
  expect_no_body(del);

  // A 404 is an error here.
  script.enqueue_api(json(404, ""));
  auto install_missing = run_awaitable(backend.install_team_mcp("t", "s"));
  ASSERT_FALSE(install_missing);
  EXPECT_TRUE(is<kinds::NotFound>(install_missing.error()));
  script.enqueue_api(json(404, ""));
  auto uninstall_missing = run_awaitable(backend.uninstall_team_mcp("t", "s"));
  ASSERT_FALSE(uninstall_missing);
  EXPECT_TRUE(is<kinds::NotFound>(uninstall_missing.error()));
}

TEST_F(TeamConfigEndpoints, EnvironmentSecretsKeepTheirOrderAndEnvelopes) {
  // The two literals join into one answer. It lists k2 before k1, so a client that sorted rows by
  // key would fail, and it holds the extra fields "name" and "more", which must not disturb the
  // reading.
  script.enqueue_api(json(200, R"({"items":[{"envelope":{"c":"x","a":[1]},"keyId":"k2","name":"N"},)"
                               R"({"keyId":"k1","envelope":null}],"more":true})"));
  auto rows = run_awaitable(backend.team_env_secrets("t/1"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key_id, "k2");
  EXPECT_EQ((*rows)[0].envelope.dump(), R"({"c":"x","a":[1]})");
  EXPECT_EQ((*rows)[1].key_id, "k1");
  // A null envelope that is present is a valid value; an envelope that is absent makes the whole
  // answer fail, as the table in the next test shows.
  EXPECT_TRUE((*rows)[1].envelope.is_null());
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/teams/t%2F1/env-secrets");
  expect_no_body(request);
}

TEST_F(TeamConfigEndpoints, EnvironmentSecretsAnswers) {
  struct Case {
    const char* name;
    CannedResponse answer;
    bool empty_list;  // else an error of the kind checked below
  };
  // A missing items field and a 404 both read as no secrets, but items set to null is a type
  // error. One incomplete row fails the whole answer instead of being skipped.
  const std::vector<Case> cases = {
      {"empty object", json(200, "{}"), true},
      {"empty items", json(200, R"({"items":[]})"), true},
      {"404", json(404, ""), true},
      {"row without keyId", json(200, R"({"items":[{"envelope":{}}]})"), false},
      {"row without envelope", json(200, R"({"items":[{"keyId":"k"}]})"), false},
      {"items null", json(200, R"({"items":null})"), false},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto rows = run_awaitable(backend.team_env_secrets("t"));
    // ASSERT leaves the whole test at the first failing case, so the case name in the message is
    // what tells which answer broke.
    if (c.empty_list) {
      ASSERT_TRUE(rows) << c.name << ": " << rows.error().message();
      EXPECT_TRUE(rows->empty()) << c.name;
    } else {
      ASSERT_FALSE(rows) << c.name;
      EXPECT_TRUE(is<kinds::Json>(rows.error())) << c.name << ": " << rows.error().message();
    }
  }
  // Only 404 means an empty list; a server failure must stay visible, or a caller would take an
  // outage for a team without secrets.
  script.enqueue_api(json(500, ""));
  auto down = run_awaitable(backend.team_env_secrets("t"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(is<kinds::Provider>(down.error()));
}

TEST_F(TeamConfigEndpoints, ManagedModelSettings) {
  using Models = std::vector<ManagedLlmModelInfo>;
  struct Case {
    const char* name;
    CannedResponse answer;
    ManagedLlmConfig config;
  };
  const std::vector<Case> cases = {
      {"404", json(404, ""), {}},
      {"no llm", json(200, R"({"other":1})"), {}},
      {"llm null", json(200, R"({"llm":null})"), {}},
      {"empty llm", json(200, R"({"llm":{}})"), {}},
      {"blank base url", json(200, R"({"llm":{"enabled":true,"baseUrl":"   "}})"), {.enabled = true}},
      {"empty base url", json(200, R"({"llm":{"enabled":true,"baseUrl":""}})"), {.enabled = true}},
      {"base url kept untrimmed",
       json(200, R"({"llm":{"enabled":true,"baseUrl":" https://m/v1 ","x":0}})"),
       {.enabled = true, .base_url = " https://m/v1 "}},
      {"disabled keeps the rest",
       json(200, R"({"llm":{"enabled":false,"baseUrl":"u","models":[{"id":"m"}]}})"),
       {.enabled = false, .base_url = "u", .models = Models{{"m", "m"}}}},
      {"models filtered in order",
       json(200, R"({"llm":{"enabled":true,"models":[{"id":"b","name":"B"},{"name":"no id"},)"
                 R"({"id":"  ","name":"blank"},{"id":" a ","name":" "},{"id":"c","name":null},)"
                 R"({"id":"d","name":" D "}]}})"),
       {.enabled = true, .models = Models{{"b", "B"}, {" a ", " a "}, {"c", "c"}, {"d", " D "}}}},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto config = run_awaitable(backend.managed_llm_config("t/1"));
    ASSERT_TRUE(config) << c.name << ": " << config.error().message();
    // Compares the whole record, so a field that should have stayed at its default is checked
    // along with the ones the case sets.
    EXPECT_EQ(*config, c.config) << c.name;
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "GET") << c.name;
    EXPECT_EQ(request.target, "/v1/teams/t%2F1/workspace-config") << c.name;
    expect_no_body(request);
  }
}

TEST_F(TeamConfigEndpoints, ManagedModelSettingsFailOnWrongTypesAndOtherStatuses) {
  // Leniency ends at the llm field itself: null is accepted there but not for enabled inside it. A
  // numeric model id is an error too, although a model with no id is merely dropped.
  for (const char* answer : {R"({"llm":{"enabled":"yes"}})", R"({"llm":{"models":[{"id":1}]}})",
                             R"({"llm":[true,"u",{}]})", R"({"llm":{"enabled":null}})"}) {
    script.enqueue_api(json(200, answer));
    auto config = run_awaitable(backend.managed_llm_config("t"));
    ASSERT_FALSE(config) << answer;
    EXPECT_TRUE(is<kinds::Json>(config.error())) << config.error().message();
  }
  // Two refusals are queued for one call, so that a second attempt after a token refresh is
  // refused as well and the call ends in an Auth error.
  script.enqueue_api(json(401, ""));
  script.enqueue_api(json(401, ""));
  auto refused = run_awaitable(backend.managed_llm_config("t"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is<kinds::Auth>(refused.error())) << refused.error().message();
}

TEST_F(TeamConfigEndpoints, AppGitCredentialIsReadDirectly) {
  script.enqueue_api(json(200, R"({"remoteUrl":"git@host:a.git"})"));
  auto bare = run_awaitable(backend.app_git_credential("app 1"));
  ASSERT_TRUE(bare) << bare.error().message();
  // Only the remote URL is required. The comparison covers the full record, so every field missing
  // from the answer must be left at its default.
  EXPECT_EQ(*bare, (records::AppGitCredential{.remote_url = "git@host:a.git"}));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/v1/apps/app%201/git-credential");
  expect_no_body(request);

  // Fills every field of the record, plus an unknown "x" that is ignored. The negative key id
  // shows that the number is read as signed.
  script.enqueue_api(json(200,
                          R"({"remoteUrl":"r","gitHttpUrl":"h","authKind":"https_token",)"
                          R"("privateKeyPem":"pem","deployKeyId":-4,"username":"u","token":"tk","x":1})"));
  auto full = run_awaitable(backend.app_git_credential("a"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(*full, (records::AppGitCredential{.remote_url = "r",
                                              .git_http_url = "h",
                                              .auth_kind = "https_token",
                                              .private_key_pem = "pem",
                                              .deploy_key_id = -4,
                                              .username = "u",
                                              .token = "tk"}));

  // A token alone is not enough: without remoteUrl the answer is refused as a Json error.
  script.enqueue_api(json(200, R"({"token":"t"})"));
  auto no_remote = run_awaitable(backend.app_git_credential("a"));
  ASSERT_FALSE(no_remote);
  EXPECT_TRUE(is<kinds::Json>(no_remote.error())) << no_remote.error().message();

  // Unlike the MCP, secret and model reads, a 404 is passed on here as NotFound, so the caller
  // must handle an app without a credential.
  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.app_git_credential("a"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error()));
}

TEST_F(TeamConfigEndpoints, RevokeNamesTheDeployKeyInDecimal) {
  // The key goes into the path as plain signed decimal, so -7 keeps its minus sign and is not
  // rejected before sending. The slash in the app id is escaped.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {42, "/v1/apps/app%2F1/git-credential/42"},
      {-7, "/v1/apps/app%2F1/git-credential/-7"},
  };
  for (const auto& [key, target] : cases) {
    script.enqueue_api({.status = 200, .body = "ignored"});
    auto revoked = run_awaitable(backend.revoke_app_git_credential("app/1", key));
    ASSERT_TRUE(revoked) << revoked.error().message();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, target);
    expect_no_body(request);
  }
  script.enqueue_api(json(404, ""));
  auto missing = run_awaitable(backend.revoke_app_git_credential("a", 1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is<kinds::NotFound>(missing.error()));
}

// Sealed secrets, private keys and git tokens are passed to the caller only:
// neither a log line nor an error text repeats them, also when the answer
// holds them in a value of the wrong type.
TEST_F(TeamConfigEndpoints, NoSecretReachesTheLogOrAnErrorText) {
  // Created before the first call, so that the log lines of all the calls below are in its text.
  keshd::testing::LogCapture log;
  std::vector<std::string> errors;
  // Takes either result type. It keeps the debug string as well as the message, since a secret
  // could leak through one and not the other; successful results add nothing.
  auto note = [&](const auto& result) {
    if (!result) errors.push_back(result.error().message() + " | " + result.error().debug_string());
  };

  // Each answer hides a value containing SECRET where parsing may trip: a wrong type, a row
  // missing its envelope, a row that is an array, or a repeated key.
  for (const char* answer : {
           R"({"items":[{"keyId":"k","envelope":"ENV-SECRET-1"}]})",
           R"({"items":"ENV-SECRET-2"})",
           R"({"items":[{"keyId":"ENV-SECRET-3"},{"keyId":"k"}]})",
           R"({"items":[["ENV-SECRET-4"]]})",
           R"({"items":[{"keyId":"k","envelope":"ENV-SECRET-5"}],"items":[]})",
       }) {
    script.enqueue_api(json(200, answer));
    note(run_awaitable(backend.team_env_secrets("t")));
  }
  // The same idea for credentials, with the marker also in a field that should be a number and in
  // an array sent in place of the object. The first answer is well formed, so for it only the log
  // matters.
  for (const char* answer : {
           R"({"remoteUrl":"r","privateKeyPem":"PEM-SECRET-1","token":"GIT-SECRET-1"})",
           R"({"remoteUrl":"r","privateKeyPem":["PEM-SECRET-2"]})",
           R"({"remoteUrl":"r","token":{"t":"GIT-SECRET-2"}})",
           R"({"remoteUrl":"r","deployKeyId":"GIT-SECRET-3"})",
           R"({"remoteUrl":"r","token":"GIT-SECRET-4","token":"GIT-SECRET-5"})",
           R"({"token":"GIT-SECRET-6"})",
           R"(["r","h","k","PEM-SECRET-3",false])",
       }) {
    script.enqueue_api(json(200, answer));
    note(run_awaitable(backend.app_git_credential("a")));
  }

  // Twelve answers are played and at least nine must fail; without this floor the search below
  // could pass simply because there were no error texts to search.
  EXPECT_GE(errors.size(), 9u);
  for (const std::string& error : errors)
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  EXPECT_EQ(log.text().find("SECRET"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace keshd::backend::cloud_api
