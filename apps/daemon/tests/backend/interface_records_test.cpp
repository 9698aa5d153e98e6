/*
 * Checks the fixed texts of trace statuses and HTTP methods, the state of an empty LLM config, and
 * how a raw cloud response becomes a CloudReply holding its status and a JSON body.
 */
#include "backend/interface_records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/cloud_reply.hpp"

namespace keshd::backend {
namespace {

TEST(InterfaceRecordsTest, TurnTraceStatusIsSentInLowerCaseAndDebugsAsItsName) {
  EXPECT_EQ(status_text(TurnTraceStatus::Uploaded), "uploaded");
  EXPECT_EQ(status_text(TurnTraceStatus::Failed), "failed");
  EXPECT_EQ(debug_name(TurnTraceStatus::Uploaded), "Uploaded");
  EXPECT_EQ(debug_name(TurnTraceStatus::Failed), "Failed");
}

TEST(InterfaceRecordsTest, MethodsHaveTheirStandardNames) {
  const std::vector<std::pair<HttpMethod, std::string>> cases = {
      {HttpMethod::Get, "GET"},         {HttpMethod::Head, "HEAD"},     {HttpMethod::Post, "POST"},
      {HttpMethod::Put, "PUT"},         {HttpMethod::Delete, "DELETE"}, {HttpMethod::Connect, "CONNECT"},
      {HttpMethod::Options, "OPTIONS"}, {HttpMethod::Trace, "TRACE"},   {HttpMethod::Patch, "PATCH"},
  };
  for (const auto& [method, name] : cases)
    EXPECT_EQ(method_name(method), name);
}

TEST(InterfaceRecordsTest, AValueInitialisedManagedLlmConfigIsTheDisabledOne) {
  // Without the braces, a bool lacking a default initialiser would be indeterminate here.
  const ManagedLlmConfig config{};
  EXPECT_FALSE(config.enabled);
  EXPECT_EQ(config.base_url, std::nullopt);
  EXPECT_TRUE(config.models.empty());
}

TEST(CloudReplyTest, TheBodyIsReadAsJsonElseKeptAsText) {
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::string body_json;  // the reply's body, written compactly
  };
  // An empty body reads as null, but a body of spaces is kept as a string. The whole body must be
  // one JSON value: "1 2" starts with a valid number and still falls back to text. In the last row
  // the byte 0xFF becomes U+FFFD (EF BF BD), since JSON text must be valid UTF-8. The status does
  // not steer the reading: the 404 body is parsed like a 200 one.
  const std::vector<Case> cases = {
      {"empty body", 200, "", "null"},
      {"object keeps its key order", 200, R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
      {"white space around the value", 201, " \n 42 \t", "42"},
      {"error body of a 404", 404, R"({"error":{"code":"not_found","message":"no such session"}})",
       R"({"error":{"code":"not_found","message":"no such session"}})"},
      {"plain text", 502, "Bad Gateway", R"("Bad Gateway")"},
      {"only white space", 200, "  ", R"("  ")"},
      {"two values", 200, "1 2", R"("1 2")"},
      {"invalid UTF-8", 500, "oops \xff!", "\"oops \xEF\xBF\xBD!\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CloudReply reply = read_cloud_reply(c.status, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Comparing the compact dump also checks key order: "b" must stay ahead of "a".
    EXPECT_EQ(reply.body.dump(), c.body_json);
  }
}

}  // namespace
}  // namespace keshd::backend
