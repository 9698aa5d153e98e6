/*
 * Runs parse_chats over whole response bodies and checks the rows or the error text. The chat list
 * is JSON text held in a string inside a JSON-RPC envelope, so it is decoded in two stages, and
 * the error prefix tells which one failed: bad envelope for the outer, bad payload for the inner.
 */
#include "channels/wecom/mcp_chats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keshd::channels::wecom_mcp {
namespace {

// A JSON-RPC answer whose content text is `payload` (already JSON-escaped).
std::string answer(const std::string& escaped_payload) {
  return R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":")" + escaped_payload +
         R"("}]}})";
}

TEST(WecomParseChats, ReadsRowsFromJsonAndEventStreams) {
  const std::string payload =
      R"({\"errcode\":0,\"session_list\":[{\"chat_id\":\"c1\",\"chat_name\":\"A\",\"chat_type\":\"single\",)"
      R"(\"last_msg_time\":1700000000},{\"chat_id\":\"c2\"}]})";
  // The numeric last_msg_time comes out as a string, and keys missing from the c2 row become empty
  // strings.
  const std::vector<BotChat> expected = {{"c1", "A", "single", "1700000000"}, {"c2", "", "", ""}};
  EXPECT_EQ(parse_chats(answer(payload)), expected);
  EXPECT_EQ(parse_chats("event: message\r\ndata: " + answer(payload) + "\r\n\r\n"), expected);
  // A missing session_list means no chats; one that is present but not a list is an error, as the
  // last row of the next test shows.
  EXPECT_EQ(parse_chats(answer(R"({\"errcode\":0})")), std::vector<BotChat>{});
}

TEST(WecomParseChats, Errors) {
  struct Case {
    std::string body;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"not json", "wecom mcp: bad envelope: "},
      {"[1]", "wecom mcp: bad envelope: expected a JSON-RPC response object"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"invalid apikey"}})",
       "wecom mcp: invalid apikey"},
      {R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", "wecom mcp: response carried no content"},
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", "wecom mcp: response carried no content"},
      {answer("plain words"), "wecom mcp: bad payload: "},
      {answer(R"({\"errcode\":40001,\"errmsg\":\"bad key\"})"), "wecom mcp: errcode 40001 bad key"},
      {answer(R"({\"errcode\":0,\"session_list\":{}})"),
       "wecom mcp: bad payload: session_list is not a list"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_chats(c.body);
    ASSERT_FALSE(parsed) << c.body;
    // Only the prefix is compared, because the "not json" and "plain words" rows stop before the
    // detail that follows.
    EXPECT_TRUE(parsed.error().starts_with(c.error_prefix)) << parsed.error();
  }
}

}  // namespace
}  // namespace keshd::channels::wecom_mcp
