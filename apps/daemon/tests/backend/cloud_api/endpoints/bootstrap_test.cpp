// The MQTT bootstrap, the heartbeat and the client-version report against a
// loopback cloud.

#include <gtest/gtest.h>

#include "backend/cloud_api/cloud_fixture.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/run_awaitable.hpp"
#include "quorval/types/version.hpp"

namespace keshd::backend::cloud_api {
namespace {

using keshd::testing::run_awaitable;
using namespace testing;

// Checks the calls a daemon makes around its connection to the cloud: reading the broker settings,
// sending a heartbeat and reporting the client version. Each test queues scripted answers, runs
// the call on a backend built from the fixture's config, and then compares the recorded requests,
// including the order of their header names. The calls differ in how they treat a success body:
// the broker and version calls decode it and turn absent data into an empty optional, while the
// heartbeat ignores it. Error statuses become errors without a second request or a new token.
std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers)
    names.push_back(name);
  return names;
}

class CloudBootstrap : public CloudTest {};

TEST_F(CloudBootstrap, FetchesTheBrokerWithOneGet) {
  CloudApiBackend backend = make_backend();
  script.enqueue_api(json(200, R"({"mqtt":{"url":"mqtts://b.test:8883","username":"u","password":"p"}})"));
  auto broker = run_awaitable(backend.fetch_bootstrap_mqtt());
  ASSERT_TRUE(broker) << broker.error().message();
  EXPECT_EQ(*broker,
            (BootstrapMqttOverride{.broker_url = "mqtts://b.test:8883", .username = "u", .password = "p"}));

  const auto sent = requests_to("/v1/config/bootstrap");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  // An exact list, so it also shows that a GET carries no content type or length.
  EXPECT_EQ(header_names(sent[0]), (std::vector<std::string>{"authorization", "x-request-id", "Host"}));
  EXPECT_EQ(sent[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(sent[0].body, "");
}

TEST_F(CloudBootstrap, ReadsTheBrokerFromTheAnswer) {
  CloudApiBackend backend = make_backend();
  using Broker = std::optional<BootstrapMqttOverride>;
  struct Case {
    std::string body;
    Broker broker;
  };
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"mqtt":null})", std::nullopt},
      {R"({"mqtt":{"url":"   ","tcpUrl":"tcp://b.test:1883"}})",
       BootstrapMqttOverride{
           .broker_url = "tcp://b.test:1883", .username = std::nullopt, .password = std::nullopt}},
      {R"({"mqtt":{"url":"  ws://b.test/mqtt ","tcpUrl":"tcp://other"}})",
       BootstrapMqttOverride{
           .broker_url = "  ws://b.test/mqtt ", .username = std::nullopt, .password = std::nullopt}},
      {R"({"mqtt":{"url":""}})",
       BootstrapMqttOverride{.broker_url = "", .username = std::nullopt, .password = std::nullopt}},
      {R"({"mqtt":{"url":"","tcpUrl":null,"username":null,"password":"pw"}, "other": 1})",
       BootstrapMqttOverride{.broker_url = "", .username = std::nullopt, .password = "pw"}},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, c.body));
    auto broker = run_awaitable(backend.fetch_bootstrap_mqtt());
    ASSERT_TRUE(broker) << c.body << ": " << broker.error().message();
    EXPECT_EQ(*broker, c.broker) << c.body;
  }
}

TEST_F(CloudBootstrap, AnswersThatDoNotDecodeAreErrorsThatNeverShowThePassword) {
  CloudApiBackend backend = make_backend();
  // Apart from the empty one, each body plants the marker PW-SECRET, in the password or in the
  // username. The fourth makes it part of the value with the wrong type, where a decoder that
  // quotes the offending value would reveal it.
  const std::vector<std::string> bodies = {
      R"({"mqtt":{"username":"u","password":"PW-SECRET"}})",                  // no url
      R"({"mqtt":{"url":"tcp://b","password":"PW-SECRET","password":"x"}})",  // repeated key
      R"({"mqtt":{"url":"tcp://b","username":"PW-SECRET","password":7}})",    // wrong type
      R"({"mqtt":{"url":"tcp://b","password":["PW-SECRET"]}})",
      "",
  };
  for (const std::string& body : bodies) {
    script.enqueue_api(json(200, body));
    auto broker = run_awaitable(backend.fetch_bootstrap_mqtt());
    ASSERT_FALSE(broker) << body;
    // Checks the kind of error apart from its text, so a failure of another kind cannot pass just
    // because it hides the marker.
    EXPECT_TRUE(std::holds_alternative<error::backend_error::Json>(broker.error().value()))
        << broker.error().message();
    EXPECT_EQ(broker.error().message().find("PW-SECRET"), std::string::npos) << broker.error().message();
  }
  // An error status takes another path: the message from the cloud's body is shown.
  script.enqueue_api(json(404, R"({"error":{"message":"no bootstrap"}})"));
  auto missing = run_awaitable(backend.fetch_bootstrap_mqtt());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "not found: no bootstrap");
}

TEST_F(CloudBootstrap, HeartbeatPostsNothingOnce) {
  keshd::testing::LogCapture log;
  CloudApiBackend backend = make_backend();
  // Success depends on the status alone: an empty 204 and a 200 with a body that is not JSON both
  // pass.
  for (CannedResponse answer :
       {CannedResponse{.status = 204, .headers = {}, .body = ""}, json(200, "not json")}) {
    script.enqueue_api(answer);
    auto beat = run_awaitable(backend.heartbeat());
    ASSERT_TRUE(beat) << beat.error().message();
  }
  const auto sent = requests_to("/v1/heartbeat");
  // Two beats, two requests: nothing is sent twice.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  // No content-type: a POST without a body (the client states its length).
  EXPECT_EQ(header_names(sent[0]),
            (std::vector<std::string>{"authorization", "x-request-id", "Host", "Content-Length"}));
  EXPECT_EQ(sent[0].header("Content-Length"), "0");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer AT-SECRET-1");
  EXPECT_EQ(sent[0].body, "");
  // The request id is made anew for each call, so the two beats can be told apart.
  EXPECT_NE(sent[0].header("x-request-id"), sent[1].header("x-request-id"));
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

TEST_F(CloudBootstrap, HeartbeatReturnsErrorAnswersWithoutARetry) {
  CloudApiBackend backend = make_backend();
  struct Case {
    CannedResponse answer;
    std::string display;
  };
  // The cases with an empty or unreadable body show the fallback texts: a fixed phrase for 401,
  // "not found" for 404, and the status code with its reason for the rest. A JSON error body takes
  // precedence over these.
  const std::vector<Case> cases = {
      {json(401, R"({"error":{"message":"token expired"}})"), "auth error: token expired"},
      {json(401, ""), "auth error: Cloud API unauthorized"},
      {json(404, "<html>"), "not found: not found"},
      {json(409, R"({"error":{"code":"conflict","message":"busy"}})"),
       "cloud_api provider error: Some(\"conflict\"): busy"},
      {json(503, ""),
       "cloud_api provider error: None: Cloud API request failed with status 503 Service Unavailable"},
  };
  for (const Case& c : cases) {
    script.enqueue_api(c.answer);
    auto beat = run_awaitable(backend.heartbeat());
    ASSERT_FALSE(beat) << c.display;
    EXPECT_EQ(beat.error().message(), c.display);
  }
  // One request per case, so no error status led to another attempt.
  EXPECT_EQ(requests_to("/v1/heartbeat").size(), cases.size());
  // The 401 left the cached token in place.
  EXPECT_EQ(refreshes().size(), 1u);
  EXPECT_EQ(backend.cached_access_token(), "AT-SECRET-1");
}

TEST_F(CloudBootstrap, ReportsTheClientVersion) {
  // Set before the backend is built. The id holds a space, a slash and a letter of two UTF-8
  // bytes, which become %20, %2F and %C3%A9 in the path.
  config.team_id = "team 1/é";
  CloudApiBackend backend = make_backend();
  const std::string target = "/v1/teams/team%201%2F%C3%A9/client-version";
  struct Case {
    std::string answer;
    std::optional<bool> ok;
  };
  // False is a real answer and stays apart from no answer: null and a missing field both give
  // nullopt.
  const std::vector<Case> cases = {
      {R"({"ok":true})", true},
      {R"({"ok":false})", false},
      {R"({"ok":null})", std::nullopt},
      {R"({"other":1})", std::nullopt},
  };
  for (const Case& c : cases) {
    script.enqueue_api(json(200, c.answer));
    // The quotes in the device id must come out escaped in the JSON body below.
    auto ack = run_awaitable(backend.report_client_version("dev-\"1\""));
    ASSERT_TRUE(ack) << c.answer << ": " << ack.error().message();
    EXPECT_EQ(*ack, c.ok) << c.answer;
  }
  const auto sent = requests_to(target);
  ASSERT_EQ(sent.size(), cases.size());
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(header_names(sent[0]), (std::vector<std::string>{"authorization", "x-request-id", "content-type",
                                                             "Host", "Content-Length"}));
  // The version is taken from the constant, so this comparison follows a version change by itself.
  EXPECT_EQ(sent[0].body, R"({"clientType":"daemon","version":")" + std::string(quorval::types::kVersion) +
                              R"(","deviceId":"dev-\"1\""})");
  // Pins the version itself. Whoever raises the version has to change this line too.
  EXPECT_EQ(quorval::types::kVersion, "0.4.1-beta.135");
}

TEST_F(CloudBootstrap, ClientVersionFailures) {
  CloudApiBackend backend = make_backend();
  // A string where a boolean belongs is a decode error, whereas null or a missing field is
  // accepted as no answer.
  script.enqueue_api(json(200, R"({"ok":"yes"})"));
  auto wrong_type = run_awaitable(backend.report_client_version("d"));
  ASSERT_FALSE(wrong_type);
  EXPECT_TRUE(std::holds_alternative<error::backend_error::Json>(wrong_type.error().value()));

  script.enqueue_api(json(500, R"({"error":{"code":"internal","message":"db down"}})"));
  auto failed = run_awaitable(backend.report_client_version("d"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cloud_api provider error: Some(\"internal\"): db down");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
