// Chat-gateway session answers and what each operation makes of them.

#include "backend/cloud_api/answers/gateway.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read_support.hpp"

namespace keshd::backend::cloud_api {
namespace {

using testing::read_failure;
using testing::read_ok;

// Stands in for the interface's gateway session row, which reads itself.
struct Row {
  // Has no default in the description below, so a row without it fails the whole list.
  std::string session_id;

  bool operator==(const Row&) const = default;

  // Ties the JSON key sessionId to the member, which is what lets the reader fill a type that the
  // answer takes as a template parameter.
  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("GatewaySessionRow", rec::field("sessionId", &Row::session_id));
  }
};

// An absent list is empty, but a null one is refused. Rows keep the order they were sent in.
TEST(CloudGatewayAnswers, TheSessionListDefaultsToEmpty) {
  using Resp = rpc_list_gateway_sessions::Resp<Row>;
  EXPECT_TRUE(read_ok<Resp>("{}").items.empty());
  EXPECT_EQ(read_ok<Resp>(R"({"items":[{"sessionId":"s2"},{"sessionId":"s1"}]})").items,
            (std::vector<Row>{{"s2"}, {"s1"}}));
  EXPECT_EQ(read_failure<Resp>(R"({"items":null})"),
            "invalid type: null, expected a sequence at line 1 column 13");
  // Column 30 is the closing brace of the second row; the good row before it does not save the
  // answer.
  EXPECT_EQ(read_failure<Resp>(R"({"items":[{"sessionId":"s"},{}]})"),
            "missing field `sessionId` at line 1 column 30");
}

// The id is a plain string, so null is an error and does not become an empty id.
TEST(CloudGatewayAnswers, AnExternalActorNeedsItsId) {
  using rpc_upsert_external_actor::Resp;
  EXPECT_EQ(read_ok<Resp>(R"({"actorId":"x1","created":true})").actor_id, "x1");
  EXPECT_EQ(read_failure<Resp>(R"({"actorId":null})"),
            "invalid type: null, expected a string at line 1 column 15");
}

// The result has three states: none when not attached, an empty string when attached but no agent
// session was named, and the id otherwise. Testing only for an empty string would mix up the first
// two.
TEST(CloudGatewayAnswers, AnAttachGivesTheAgentSessionOnlyWhenAttached) {
  using rpc_attach_gateway_session::attached_session;
  using rpc_attach_gateway_session::Resp;
  struct Case {
    std::string body;
    std::optional<std::string> session;
  };
  // Attached counts as false when absent, so a session id alone is not enough: the second row
  // gives none although it names acp1.
  const std::vector<Case> cases = {
      {"{}", std::nullopt},
      {R"({"acpSessionId":"acp1"})", std::nullopt},
      {R"({"attached":false,"acpSessionId":"acp1"})", std::nullopt},
      {R"({"attached":true})", ""},
      {R"({"attached":true,"acpSessionId":null})", ""},
      {R"({"attached":true,"acpSessionId":"acp1"})", "acp1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(attached_session(read_ok<Resp>(c.body)), c.session) << c.body;
  EXPECT_EQ(read_failure<Resp>(R"({"attached":null})"),
            "invalid type: null, expected a boolean at line 1 column 16");
}

// Absent reads as false, but a value of another type is refused; "yes" is not turned into true.
TEST(CloudGatewayAnswers, ADetachIsFalseUnlessSaid) {
  using rpc_detach_gateway_session::Resp;
  EXPECT_FALSE(read_ok<Resp>("{}").detached);
  EXPECT_TRUE(read_ok<Resp>(R"({"detached":true})").detached);
  EXPECT_EQ(read_failure<Resp>(R"({"detached":"yes"})"),
            "invalid type: string \"yes\", expected a boolean at line 1 column 17");
}

TEST(CloudGatewayAnswers, AnEnsureNeedsAllThreeValues) {
  using rpc_ensure_gateway_session::Resp;
  EXPECT_EQ(read_ok<Resp>(R"({"sessionId":"s","gatewaySessionId":"g","created":true})"),
            (Resp{.session_id = "s", .gateway_session_id = "g", .created = true}));
  // The reader also takes an array, with the values in the order of the fields: session, gateway
  // session, created.
  EXPECT_EQ(read_ok<Resp>(R"(["s","g",false])"),
            (Resp{.session_id = "s", .gateway_session_id = "g", .created = false}));
  // Even the boolean has to be sent here, unlike the attached and detached flags, which default to
  // false.
  EXPECT_EQ(read_failure<Resp>(R"({"sessionId":"s","gatewaySessionId":"g"})"),
            "missing field `created` at line 1 column 40");
  EXPECT_EQ(read_failure<Resp>(R"({"sessionId":"s","created":true})"),
            "missing field `gatewaySessionId` at line 1 column 32");
}

// An empty gatewayKey counts as missing and the gateway session id takes its place. That fallback
// is used as it stands, even when it is empty, so none comes out only when the gateway session id
// is missing as well.
TEST(CloudGatewayAnswers, TheGatewayKeyFallsBackToTheGatewaySession) {
  using get_gateway_session_by_acp_id::Resp;
  using get_gateway_session_by_acp_id::session_and_key;
  struct Case {
    std::string body;
    std::optional<std::string> key;
  };
  // With key "" and gateway session "g" the result is "g"; with a null key and gateway session ""
  // it is "", not none.
  const std::vector<Case> cases = {
      {R"({"sessionId":"s"})", std::nullopt},
      {R"({"sessionId":"s","gatewayKey":"k","gatewaySessionId":"g"})", "k"},
      {R"({"sessionId":"s","gatewayKey":"","gatewaySessionId":"g"})", "g"},
      {R"({"sessionId":"s","gatewayKey":null,"gatewaySessionId":""})", ""},
      {R"({"sessionId":"s","gatewayKey":""})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_and_key(read_ok<Resp>(c.body)), std::make_pair(std::string("s"), c.key)) << c.body;
  EXPECT_EQ(read_failure<Resp>(R"({"gatewayKey":"k"})"), "missing field `sessionId` at line 1 column 18");
}

}  // namespace
}  // namespace keshd::backend::cloud_api
